// cmdgate-notify's reading of a finished cmdgate run: which outcome, and which of cmdgate's
// lines the notification shows.
#include <gtest/gtest.h>

#include <string>

#include "bin/cmdgate/outcome.h"

namespace {

using vok::cmdgate::OutcomeKind;
using vok::cmdgate::read_outcome;
using vok::cmdgate::RunEnd;

const std::string CERT_LINE = "cert path: /c2lnbmF0dXJl\n";

TEST(CmdgateOutcome, ReadsCmdgatesLines) {
    struct Case {
        const char* name;
        std::string out, err;
        RunEnd end;
        OutcomeKind kind;
        std::string body;
    } cases[] = {
        {"install",
         CERT_LINE + "Success\nInstalling: a b \n",
         "",
         {0, 0},
         OutcomeKind::CarriedOut,
         "Installing: a b \nThe package tool runs in its own terminal window."},
        {"fixes with their own output",
         CERT_LINE + "Success\nfix-a\nInvalid certificate\n",
         "",
         {0, 0},
         OutcomeKind::CarriedOut,
         ""},
        {"nothing to do", CERT_LINE + "Success\n", "", {0, 0}, OutcomeKind::CarriedOut, ""},
        {"path without a slash",
         "cert path: x\nCertificate signed by NORVAK is required.\n",
         "",
         {0, 0},
         OutcomeKind::Refused,
         "Certificate signed by NORVAK is required."},
        {"no cmd",
         CERT_LINE + "Encrypted command required.\n",
         "",
         {0, 0},
         OutcomeKind::Refused,
         "Encrypted command required."},
        {"bad signature",
         CERT_LINE + "Failed\nInvalid certificate\ncryptographic error\n",
         "",
         {0, 0},
         OutcomeKind::Refused,
         "Invalid certificate\ncryptographic error"},
        {"another user's key",
         CERT_LINE + "Success\nUnable to decrypt command.\ndecryption error\n",
         "",
         {0, 0},
         OutcomeKind::Refused,
         "Unable to decrypt command.\ndecryption error"},
        {"unknown operation",
         CERT_LINE + "Success\nINVALID OPERATION: Pacman\n",
         "",
         {0, 0},
         OutcomeKind::Refused,
         "INVALID OPERATION: Pacman"},
        {"empty path", "cert path: \n", "", {0, 0}, OutcomeKind::Refused, "The request carries no certificate."},
        {"failure report",
         CERT_LINE,
         "cmdgate: cannot decode the certificate: invalid character\nmore\n",
         {101, 0},
         OutcomeKind::Failed,
         "cmdgate: cannot decode the certificate: invalid character"},
        {"failure report after a fix's errors",
         CERT_LINE + "Success\n",
         "sh: 1: oops: not found\ncmdgate: cannot start sh\n",
         {101, 0},
         OutcomeKind::Failed,
         "cmdgate: cannot start sh"},
        {"failure report without the prefix",
         "",
         "\nsomething broke\n",
         {101, 0},
         OutcomeKind::Failed,
         "something broke"},
        {"another status", CERT_LINE + "Success\n", "", {3, 0}, OutcomeKind::Failed, "cmdgate ended with status 3"},
        {"killed", CERT_LINE + "Success\n", "", {0, 9}, OutcomeKind::Failed, "cmdgate was ended by signal 9"},
    };
    for (const auto& c : cases) {
        const auto o = read_outcome(c.out, c.err, c.end);
        EXPECT_EQ(o.kind, c.kind) << c.name;
        EXPECT_EQ(o.body, c.body) << c.name;
        EXPECT_EQ(o.summary, o.kind == OutcomeKind::CarriedOut ? "VOK request carried out"
                             : o.kind == OutcomeKind::Refused  ? "VOK request refused"
                                                               : "VOK request failed")
            << c.name;
        EXPECT_EQ(o.body.find("c2lnbmF0dXJl"), std::string::npos) << c.name << ": the request's text is shown";
    }
}

TEST(CmdgateOutcome, ShownLinesAreShortValidUtf8WithoutControls) {
    const std::string long_host(300, 'h');
    auto o = read_outcome(CERT_LINE + "Success\nINVALID OPERATION: " + long_host + "\n", "", {0, 0});
    EXPECT_EQ(o.body, "INVALID OPERATION: " + std::string(120 - 19, 'h') + "\u2026");

    o = read_outcome("", "cmdgate: bad \xFF\xC3(\tbyte \xE2\x82\xAC\r\n", {101, 0});
    EXPECT_EQ(o.body, "cmdgate: bad \uFFFD\uFFFD( byte \u20AC ");
}

}  // namespace
