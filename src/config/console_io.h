// Console text of the agent: standard output written unbuffered (so that nothing is lost
// or duplicated across a fork or an exec), and lines read from standard input.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace jov {

// Writes the text as it is / followed by a line feed. Output errors are ignored.
void ConsoleWrite(std::string_view text);
void ConsoleLine(std::string_view text);

// Reads one line from standard input without its line end (a CR before the LF is dropped
// too). False at the end of the input with nothing read. With echo false and a terminal
// on standard input, the typed characters are not shown.
bool ConsoleReadLine(std::string& line, bool echo = true);

// Redirects ConsoleWrite and ConsoleLine (tests); an empty function restores stdout.
void SetConsoleSink(std::function<void(std::string_view)> sink);

}  // namespace jov
