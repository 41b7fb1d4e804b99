/*
 * Reads the ADK list over HTTPS and checks when the client and the server accept each other.
 * ServiceTest supplies client_ and server_; ExpectRefused puts a second server with another
 * certificate in the place of server_. The CA file and the client identity come from static
 * settings, and they take effect at different times: after a change of the CA file client_ has to
 * be created anew, while a changed identity file or pass phrase reaches the client that already
 * exists. A failed handshake shows up twice, as a false result and as an empty request list on the
 * server.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/store/Places.h"
#include "service/ServiceTls.h"
#include "tests/model/LogCapture.h"
#include "tests/service/ServiceTest.h"

using namespace servicetest;
using Method = FWServerData::HttpMethod;

namespace {

class TlsTest : public ServiceTest {
  protected:
    // The address is asked for at the time of the call, so a server address set just before is the
    // one that gets read.
    bool ReadAdks() {
        return client_->GetDto(std::vector<std::string>{client_->GetAdkDtoAddress()}, std::nullopt, 20,
                               Method::GET);
    }

    // Reads from a server that presents `certificate`, which must be refused: nothing reaches it, and
    // one line that the default log level shows says why and names the server.
    void ExpectRefused(testsupport::ServerCertificate certificate, const std::string& reason) {
        // Runs beside server_ and has the catalogue to serve, so a failed read can't be blamed on
        // a missing file.
        testsupport::HttpsFixtureServer impostor({.certificate = certificate});
        impostor.ServeFolder(kPrefix, Fixture("catalogue"));
        Info().SetServerAddress(impostor.BaseAddress());
        // Starts after the set-up, so that lines logged earlier don't count among the refusals.
        LogCapture log;
        EXPECT_FALSE(ReadAdks());
        EXPECT_TRUE(impostor.Requests().empty()) << "nothing reaches a server we do not trust";
        EXPECT_TRUE(client_->Lists().adksDto.empty());
        std::vector<std::string> refusals;
        for (const auto& line : log.Texts()) {
            if (line.find("refused") != std::string::npos) refusals.push_back(line);
        }
        // ASSERT rather than EXPECT, since the checks below index refusals[0]. It leaves just this
        // helper; the calling test goes on.
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_TRUE(log.Has(LogLevels::Error, refusals[0]));
        EXPECT_NE(refusals[0].find(impostor.BaseAddress() + " refused"), std::string::npos) << refusals[0];
        EXPECT_NE(refusals[0].find(reason), std::string::npos) << refusals[0];
    }
};

TEST_F(TlsTest, TheFixtureServerAnswersAClientWithTheIdentity) {
    EXPECT_TRUE(ReadAdks());
    EXPECT_EQ(client_->Lists().adksDto.size(), 2u);
}

TEST_F(TlsTest, AServerWithACertificateOfAnotherCaIsRefused) {
    ExpectRefused(testsupport::ServerCertificate::OtherCa, "certificate problem");
}

TEST_F(TlsTest, WithoutTheServiceCaTheTestServerIsNotTrusted) {
    ServiceSettings::SetServerCAFile(std::nullopt);
    client_ = FWServerData::Create(false);  // takes the settings anew
    EXPECT_FALSE(ReadAdks());
    // The handshake fails before the client sends its HTTP request, so the server has recorded
    // none.
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(TlsTest, TheHostNameIsVerifiedToo) {
    // A certificate of the trusted CA, for another name than the address we connect to.
    ExpectRefused(testsupport::ServerCertificate::OtherName, "host name");
}

TEST_F(TlsTest, TheIdentityIsReadForEveryConnectionAndNeedsItsPassPhrase) {
    // The path names a file that doesn't exist until copy_file below makes it.
    const std::string copy = Root() + "/ZyrUpdaterClient.p12";
    ServiceSettings::SetClientIdentityFile(copy);
    EXPECT_FALSE(ReadAdks()) << "no identity file: the server turns us away";
    EXPECT_TRUE(server_->Requests().empty());

    // client_ stays the same object from here on. That the next read succeeds shows that the
    // identity file is looked up per connection and not once at creation.
    std::filesystem::copy_file(testsupport::TestCertificates::Shared().clientP12, copy);
    EXPECT_TRUE(ReadAdks()) << "nothing was cached from the failed attempt";

    // The file still opens under the earlier phrase, and was opened with it a moment ago. An
    // identity kept from that read must not be handed out once the phrase differs.
    ServiceSettings::SetClientIdentityPassPhrase("wrong");
    EXPECT_FALSE(ServiceTls::ReadClientIdentity());
    EXPECT_FALSE(ReadAdks());
}

TEST_F(TlsTest, TheIdentityIsOpenedAgainOnlyWhenItsFileOrPassPhraseChanged) {
    const auto& certificates = testsupport::TestCertificates::Shared();
    const std::string copy = Root() + "/ZyrUpdaterClient.p12";
    std::filesystem::copy_file(certificates.clientP12, copy);
    ServiceSettings::SetClientIdentityFile(copy);
    // Kept until the end of the test, as the later results are compared with it: equal while
    // nothing changed, different after the file and the phrase did.
    const auto first = ServiceTls::ReadClientIdentity();
    ASSERT_TRUE(first);
    EXPECT_EQ(ServiceTls::ReadClientIdentity(), first) << "the same file and phrase: the opened identity";

    // The same key and certificate in a file of other bytes, under another phrase.
    const std::string command = "openssl pkcs12 -export -inkey '" + certificates.clientKey + "' -in '" +
                                certificates.clientCertificate + "' -out '" + copy +
                                "' -passout 'pass:other phrase' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The settings still hold the old phrase, which doesn't fit the new file. A result here would
    // mean that the identity opened earlier was returned without a look at the file.
    EXPECT_FALSE(ServiceTls::ReadClientIdentity()) << "a replaced file is opened anew";
    ServiceSettings::SetClientIdentityPassPhrase("other phrase");
    const auto second = ServiceTls::ReadClientIdentity();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(ReadAdks());
}

TEST_F(TlsTest, ThePassPhraseDefaultsToTheBuiltInOneAndIsNeverLogged) {
    ServiceSettings::SetClientIdentityPassPhrase(std::nullopt);
    EXPECT_EQ(ServiceSettings::ClientIdentityPassPhrase(), "Tuk4Bravo9xq#");

    // An identity made under the built-in phrase opens with the default setting.
    const auto& certificates = testsupport::TestCertificates::Shared();
    const std::string made = Root() + "/builtin.p12";
    const std::string command = "openssl pkcs12 -export -inkey '" + certificates.clientKey + "' -in '" +
                                certificates.clientCertificate + "' -out '" + made +
                                "' -passout 'pass:Tuk4Bravo9xq#' >/dev/null 2>&1";
    // The phrase holds a character that can start a shell comment, so it stands inside the single
    // quotes of the command.
    ASSERT_EQ(std::system(command.c_str()), 0);
    ServiceSettings::SetClientIdentityFile(made);
    LogCapture log;
    EXPECT_TRUE(ReadAdks());
    for (const auto& line : log.Texts())
        EXPECT_EQ(line.find("Tuk4Bravo9xq#"), std::string::npos) << line;
}

// Opening a named pipe for reading normally blocks until some process opens it for writing. With
// no writer, a plain open of the CA file or the identity would hang the request; here it has to
// fail and return.
TEST_F(TlsTest, APipeNamedAsTheCaFileOrTheIdentityHoldsUpNoRequest) {
    const std::string pipe = Root() + "/pipe";
    struct Case {
        const char* what;
        // Points one setting at the pipe; the other keeps the good file set at the start of the
        // round.
        std::function<void()> name;
    };
    const Case cases[] = {
        {"the CA file", [&] { ServiceSettings::SetServerCAFile(pipe); }},
        {"the identity", [&] { ServiceSettings::SetClientIdentityFile(pipe); }},
    };
    const auto& certificates = testsupport::TestCertificates::Shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears away what the round before may have left at this path; remove just returns false
        // when nothing is there.
        std::filesystem::remove(pipe);
        // Both settings go back to good files first, so that each round has a single cause for its
        // failure.
        ServiceSettings::SetServerCAFile(certificates.caCertificate);
        ServiceSettings::SetClientIdentityFile(certificates.clientP12);
        c.name();
        client_ = FWServerData::Create(false);  // takes the settings anew
        EXPECT_TRUE(testsupport::ReturnsWithoutAWriter({pipe}, [&] { EXPECT_FALSE(ReadAdks()); }));
        EXPECT_TRUE(server_->Requests().empty());
    }
}

TEST_F(TlsTest, TheDefaultIdentityIsTheBundleResource) {
    // nullopt takes the setting back to its default, the path inside the resources folder. The
    // failing read below holds as long as that folder has no such file.
    ServiceSettings::SetClientIdentityFile(std::nullopt);
    EXPECT_EQ(ServiceSettings::ClientIdentityFile(),
              platform::store::ResourcesFolder() + "/ZyrUpdaterClient.p12");
    // No identity ships with the sources: the service's real one comes with a release.
    EXPECT_FALSE(ReadAdks());
}

}  // namespace
