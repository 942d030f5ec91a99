// cmdgate's own result texts, defined once: the transcript printer writes them, the URL handler
// and the tests compare against them. Each line of the transcript ends in a line feed.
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

// The reasons decrypt_command gives with a refusal (rsa_sec.h).
inline constexpr std::string_view DECRYPTION_ERROR = "decryption error";
inline constexpr std::string_view EXPONENT_TOO_SMALL = "public exponent too small";
inline constexpr std::string_view EXPONENT_TOO_LARGE = "public exponent too large";
inline constexpr std::string_view DECRYPTION_INTERNAL_ERROR = "internal error";

}  // namespace vok::request::texts
