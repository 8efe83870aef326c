// The driver core's ring primitives, which are file-static in its unit,
// reached for the micro benchmarks (see ring_access.cpp).
#pragma once

#include <cstdint>

namespace drvuart::bench::ring {

// _WriteSwFifo: queues into a port's transmit ring what fits.
uint32_t write_tx(uint8_t port, const uint8_t* data, uint32_t n);
// _ReadSwFifo: takes up to n of the oldest bytes of a port's receive ring.
uint32_t read_rx(uint8_t port, uint8_t* data, uint32_t n);
// _fgStoreRxByte: what the receive handler does with one received byte.
bool store_rx(uint8_t port, uint8_t byte);

}  // namespace drvuart::bench::ring
