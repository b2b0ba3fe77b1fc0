#pragma once
// The application's log: plain lines on standard output, no levels, exactly the given text.
// Any thread; each line is written whole and flushed.

#include <QString>

namespace ostinel {

void consoleLine(const QString& line);

}  // namespace ostinel
