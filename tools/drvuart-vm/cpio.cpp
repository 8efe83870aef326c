/*
 * Builds the archive in one string: each entry is a fixed-size text header, the name with its NUL,
 * then the data, with padding after both.
 */
#include "cpio.h"

#include <cstdio>

namespace drvuart::vm {

namespace {

// Pads by the archive's total size, which works because each entry starts on a multiple of 4.
void pad4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

void entry(std::string& out, uint32_t ino, const std::string& name, uint32_t mode, const std::string& data) {
  char header[111];
  // magic, ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor,
  // rdevmajor, rdevminor, namesize, check
  std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, mode, 0u,
                0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                static_cast<unsigned>(name.size() + 1), 0u);
  // 6 magic characters and 13 fields of 8 make 110; snprintf's NUL is left out.
  out.append(header, 110);
  out.append(name);
  out.push_back('\0');
  pad4(out);
  out.append(data);
  pad4(out);
}

}  // namespace

std::string cpio_newc(const std::vector<CpioEntry>& entries) {
  std::string out;
  uint32_t ino = 1;
  for (const auto& e : entries) entry(out, ino++, e.name, e.mode, e.data);
  entry(out, 0, "TRAILER!!!", 0, "");
  return out;
}

}  // namespace drvuart::vm
