#pragma once
// A failure of the platform under a stem job: a file or folder operation or the network.
// Carries the platform's own description (QFile::errorString, QNetworkReply::errorString),
// which is what the user sees; `what()` returns it unchanged.

#include <stdexcept>
#include <string>

#include <QString>

namespace ostinel {

class StemPlatformError : public std::runtime_error {
public:
    explicit StemPlatformError(const QString& description)
        : std::runtime_error(description.toStdString()) {}
};

}  // namespace ostinel
