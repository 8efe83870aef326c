// The ring primitives are file-static in the driver core, and they are what
// the micro benchmarks measure. The core's unit is therefore compiled here,
// as a part of this translation unit: the bench program links no other copy
// of it (every external symbol of the unit is defined here, so the linker
// never takes the library's object), and the system figures run the same
// code. Nothing may come before the include.
#include "uart_drv.cpp"

namespace drvuart::bench::ring {

uint32_t write_tx(uint8_t port, const uint8_t* data, uint32_t n) { return _WriteSwFifo(port, data, n); }
uint32_t read_rx(uint8_t port, uint8_t* data, uint32_t n) { return _ReadSwFifo(port, data, n); }
bool store_rx(uint8_t port, uint8_t byte) { return _fgStoreRxByte(&_arRxSWFIFO[port], byte) != FALSE; }

}  // namespace drvuart::bench::ring
