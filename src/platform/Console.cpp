/*
 * Each line is built as UTF-8 plus a newline first, then written and flushed under one static
 * mutex, so concurrent calls never mix their lines.
 */
#include "platform/Console.h"

#include <cstdio>
#include <mutex>

namespace ostinel {

void consoleLine(const QString& line) {
    static std::mutex lock;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace ostinel
