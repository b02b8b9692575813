#pragma once

namespace orlenta::model {
// "0.1.0 (<short source revision>)", fixed when the program is built.
const char* version_text() noexcept;
}  // namespace orlenta::model
