// The main routine of every test binary: GoogleTest's, but leaving without
// the exit handlers once the tests have run, as kelo-bot does. gRPC's own
// threads (and a broker client's connection watcher, which is never waited
// for) may still be finishing when the process exits; static destructors and
// gRPC's library teardown racing them have ended a passing run with a
// double free. Under AddressSanitizer the leak check it would run at the
// exit runs first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
