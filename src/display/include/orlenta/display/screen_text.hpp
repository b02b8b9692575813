#pragma once

// Texts from the server made safe to draw: nothing in them may move the cursor, change the
// terminal's state or throw the frame's widths off.

#include <string>

#include "orlenta/model/alert_row.hpp"

namespace orlenta::display {

// Each control character (C0 with ESC among them, DEL and C1, where U+009B is a one-character CSI),
// each control of bidirectional text (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and each
// byte that is not part of well-formed UTF-8 becomes U+FFFD, which still takes one column.
void replace_control_chars(std::string& text);

// The same for every text of a row that is drawn, and for its kind code.
void replace_control_chars(model::AlertRow& row);

}  // namespace orlenta::display
