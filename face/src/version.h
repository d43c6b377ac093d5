#pragma once

namespace oculen {

// Writes the engine's version text and its zero (33 bytes); 0.
int WriteAlgVersion(char* text);

}  // namespace oculen
