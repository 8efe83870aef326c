// The progress line of a long transfer, shared by the host tools and the
// board console: what is done, of how much, the rate and the time left,
//
//   "12288 of 65536 bytes (18%), 10.5 KiB/s, 0:05 left"
//   "12288 bytes, 10.5 KiB/s"                          (total not known)
//
// The rate is the mean since the start; the time left follows from it.
// Rate and time left wait for a tenth of a second of data.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace drvuart::hostio {

std::string progress_text(uint64_t done, uint64_t total, std::chrono::duration<double> elapsed);

}  // namespace drvuart::hostio
