// A cpio archive in the "newc" format the kernel unpacks as an initramfs,
// for the files drvuart-vm adds to the guest (the program of `run`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drvuart::vm {

struct CpioEntry {
  std::string name;   // path inside the guest, without the leading '/'
  uint32_t mode = 0;  // type and permission bits (S_IFREG | 0755, S_IFDIR | 0755, ...)
  std::string data;   // a regular file's contents
};

// The entries and the trailer. Directories must come before what is in them.
std::string cpio_newc(const std::vector<CpioEntry>& entries);

}  // namespace drvuart::vm
