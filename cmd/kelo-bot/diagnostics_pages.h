// The pages the agent registers on its diagnostics listener.
#pragma once

#include "internal/uploader/uploader.h"

namespace kelo::cmd {

// Registers every page in the process-wide handler table. The uploader must
// outlive the listener.
void RegisterPages(const uploader::LogUploader& uploader);

}  // namespace kelo::cmd
