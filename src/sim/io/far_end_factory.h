// Makes the far ends that reach the outside world from their command-line
// spelling: "pty", "pty:LINK", "tcp:PORT", "tcp:HOST:PORT", "file:PATH",
// "replay:FILE[,OPTION...]".
// (loop, cross, null and console are the board's own wiring.)
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "line.h"

namespace drvuart::sim::io {

// nullptr and a one-line *error (naming the WIRE argument and what is wrong) when
// the WIRE argument is malformed or the far end cannot be opened.
std::unique_ptr<FarEnd> make_far_end(std::string_view spec, std::string* error);

}  // namespace drvuart::sim::io
