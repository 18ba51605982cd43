#pragma once

// What the stand-in runtime measures differently on Linux and macOS: one
// definition per system, in standin_platform_linux.cpp or
// standin_platform_mac.cpp, chosen by the build.

namespace ndi_standin {

// The process's peak resident size so far, in KiB.
long peakRssKb();

// The process's address space now, in KiB; 0 where it cannot be read.
long addressSpaceKb();

}  // namespace ndi_standin
