// cmdgate's own result texts, defined once: the transcript printer writes them, the URL handler
// quotes them and the tests expect them; nothing reads them back to learn what happened. Each line of the transcript ends in a line feed.
#pragma once
#include <string_view>

namespace vok::request::texts {

inline constexpr std::string_view CERT_PATH = "cert path: ";  // followed by the request URL's path
inline constexpr std::string_view NO_CERTIFICATE = "Certificate signed by NORVAK is required.";
inline constexpr std::string_view NO_COMMAND = "Encrypted command required.";
inline constexpr std::string_view CERTIFICATE_VERIFIED = "Success";
inline constexpr std::string_view CERTIFICATE_NOT_VERIFIED = "Failed";
inline constexpr std::string_view INVALID_CERTIFICATE = "Invalid certificate";       // then the reason line
inline constexpr std::string_view UNABLE_TO_DECRYPT = "Unable to decrypt command.";  // then the reason line
inline constexpr std::string_view INVALID_OPERATION = "INVALID OPERATION: ";         // followed by the host
inline constexpr std::string_view INVALID_PACKAGE_NAME = "Invalid package name.";
// Install and remove both print this word.
inline constexpr std::string_view INSTALLING = "Installing: ";  // followed by the package list

// The failure report: the diagnostic on standard error after this prefix, and this status.
inline constexpr std::string_view FAILURE_PREFIX = "cmdgate: ";
inline constexpr int FAILURE_STATUS = 101;

// The reason lines under INVALID_CERTIFICATE and UNABLE_TO_DECRYPT are the refusing module's
// own texts: bip32_sec::error_text and rsa_sec::error_text.

}  // namespace vok::request::texts
