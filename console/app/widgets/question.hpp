// A modal question with its buttons in a row, left to right. Enter and Escape both give the
// safe answer, which has the focus, so that a stray key never discards anything.
#pragma once

#include <string>
#include <vector>

namespace respondo::console {

// The index of the button pressed; `safe` when the window is closed without one.
int ask_question(const std::string& title, const std::string& message,
                 const std::vector<std::string>& buttons, int safe);

// What ask_question runs; tests put an answering machine in its place.
extern int (*question_asker)(const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons, int safe);

}  // namespace respondo::console
