// cmdgate's transcript: the lines each step prints, the refusing modules' reason lines among
// them, and the failure report.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bip32_sec/bip32_sec.h"
#include "request/result_texts.h"
#include "request/transcript.h"
#include "rsa_sec/rsa_sec.h"

namespace {

using namespace vok::request;

std::string printed(const std::vector<Step>& steps) {
    std::ostringstream out, err;
    TranscriptPrinter printer(out, err);
    for (const auto& s : steps) printer.step(s);
    EXPECT_EQ(err.str(), "");
    return out.str();
}

const Step PATH = CertificatePathRead{"/c2ln"};
const Step VERIFIED = CertificateChecked{true, {}};
const Step NOT_VERIFIED = CertificateChecked{false, {}};

// The reason line under a refusal is the refusing module's own fixed text, as request intake
// puts it in the step.
Refused decryption_refusal(vok::rsa_sec::Error code, DecryptionFailure kind) {
    return Refused{RefusalReason::DecryptionFailure, std::string(vok::rsa_sec::error_text(code)), kind};
}

TEST(Transcript, EachStepPrintsCmdgatesLines) {
    EXPECT_EQ(printed({PATH, VERIFIED, PackageStarting{"zup", PackageAction::Remove, "zup", ",a,b", {"a", "b"}},
                       TerminalEnded{{0}}, FixStarting{"x"}, FixEnded{"x", {1}}, Replayed{"then"},
                       Refused{RefusalReason::NoPath, {}, {}}, Refused{RefusalReason::InvalidOperation, "apt", {}},
                       PackageStarting{"zup", PackageAction::Update, "zup", "ignored", {}}}),
              "cert path: /c2ln\nSuccess\nInstalling:  a b\nINVALID OPERATION: apt\n");
}

TEST(Transcript, RefusalsPrintTheirLines) {
    using vok::rsa_sec::Error;
    const Refused not_signed{RefusalReason::InvalidCertificate,
                             std::string(vok::bip32_sec::error_text(vok::bip32_sec::Error::NotVerified)),
                             {}};
    struct Case {
        std::vector<Step> steps;
        std::string out;
    } cases[] = {
        {{PATH, Refused{RefusalReason::NoCertificate, {}, {}}},
         "cert path: /c2ln\nCertificate signed by NORVAK is required.\n"},
        {{PATH, Refused{RefusalReason::NoCommand, {}, {}}}, "cert path: /c2ln\nEncrypted command required.\n"},
        {{PATH, NOT_VERIFIED, not_signed}, "cert path: /c2ln\nFailed\nInvalid certificate\ncryptographic error\n"},
        {{VERIFIED, decryption_refusal(Error::Decryption, DecryptionFailure::DecryptionError)},
         "Success\nUnable to decrypt command.\ndecryption error\n"},
        {{VERIFIED, decryption_refusal(Error::ExponentTooSmall, DecryptionFailure::ExponentTooSmall)},
         "Success\nUnable to decrypt command.\npublic exponent too small\n"},
        {{VERIFIED, decryption_refusal(Error::ExponentTooLarge, DecryptionFailure::ExponentTooLarge)},
         "Success\nUnable to decrypt command.\npublic exponent too large\n"},
        // A damaged key file keeps the reason line cmdgate has always printed for it.
        {{VERIFIED, decryption_refusal(Error::KeyDamaged, DecryptionFailure::KeyDamaged)},
         "Success\nUnable to decrypt command.\ninternal error\n"},
        {{VERIFIED, Refused{RefusalReason::InvalidPackageName, {}, {}}}, "Success\nInvalid package name.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(printed(c.steps), c.out);
}

TEST(Transcript, FailureReportGoesToStandardErrorAfterTheLinesBefore) {
    std::ostringstream out, err;
    TranscriptPrinter printer(out, err);
    printer.step(PATH);
    printer.step(Failed{FailureKind::NoPrivateKey, "cannot open k"});
    EXPECT_EQ(out.str(), "cert path: /c2ln\n");
    EXPECT_EQ(err.str(), std::string(texts::FAILURE_PREFIX) + "cannot open k\n");
}

}  // namespace
