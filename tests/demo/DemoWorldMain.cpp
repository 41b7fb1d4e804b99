// The embedded world of scripts/run: what a fresh machine lacks for the application to show its main
// job. Started under umockdev's preload, it plugs simulated headsets into a simulated USB bus that
// the real USB stacks see (the bridge), serves them with the ZyrUSBDriver host on a private socket,
// serves a demo catalogue over HTTPS on 127.0.0.1, writes the application's settings into a folder of
// their own, and runs the command given after "--" (the application) inside that world.
//
//   corvane-demo-world --folder DIR [--fresh]
//                      [--headsets N (--host ZyrUSBDriver | --silent-host | --stopped-host)
//                      [--plug-on-enter]]
//                      [--service CATALOGUE --resources RESOURCES [--shared-update-mode]
//                       [--update-mode-without-settings] [--withdraw-firmware] [--repeated-adk]
//                       [--two-step] [--service-down] [--untrusted-service | --redirecting-service]
//                       [--damaged-config] | --user-config CONFIG]
//                      [--serial-less] [--slow-headsets]
//                      [--runs N [--replug | --replug-elsewhere | --other-chip PRODUCT_ID]]
//                      [--replug-on-file PATH] [--say-firmware] -- COMMAND...
//   corvane-demo-world --check-service CONFIG --resources RESOURCES
//   corvane-demo-world --check-host SOCKET
//
// --user-config runs the world with the user's own configuration (a service of their own); the
// check answers 0 when CONFIG names a service other than the placeholder of the bundle's template.
// One world runs per folder: while it runs, a second start for the same folder brings the world's
// application forward and ends; --fresh empties the folder first when no world runs there.
// For the tests of an application that ends in the middle of an update and is started again: --runs
// runs the command that many times, one after the other, the headsets and the host staying as they are
// (--replug: each headset unplugged and plugged into its port again in between); --shared-update-mode
// serves a catalogue whose update-mode ids name two models, as catalogues of several models do, so that
// a headset in its update mode names no model by its ids; --update-mode-without-settings serves the update
// mode's configuration without device settings, as a chip in that mode has nothing to configure;
// --withdraw-firmware has the catalogue withdraw the offered firmware 1.3 after the first run and offer
// 1.4 (the same image) for the same versions in its place; --repeated-adk serves the headset's ADK a second
// time after the first, that copy disabled, as a maker's catalogue may deliver a record twice; --two-step
// serves the offered firmware with an erase image to go down first, for the versions it updates, so that
// its update takes two steps and the headset comes back in its run-time mode briefly between them;
// --say-firmware says after each run the SHA-256 of the offered image and of each headset's firmware.
// --service-down configures the demo service but stops it before the command starts, as on a machine
// that is offline: the application cannot reach it. --untrusted-service serves it with a certificate of an
// authority the application does not trust, as a network that inspects secure connections does;
// --redirecting-service configures a server of the demo authority that sends every request on to plain
// http. --damaged-config puts a byte-order mark, as an editor may, before the application's Config.plist,
// which then does not read.
// --slow-headsets: the headsets answer each HCI command 400 ms late, as a busy chip may, so that their
// identification takes seconds.
// --serial-less: the headsets show no serial number, in either mode. --replug-elsewhere: between runs each
// headset is unplugged and plugged into another port; --other-chip: between runs the headsets are unplugged
// and a chip of another model is plugged into another port, in its update mode, showing no serial number
// and the update-mode product id given (hexadecimal; for fffe the catalogue gives those ids to the
// Meridian's own update mode). --replug-on-file: PATH is made a named pipe; whenever a line "unplug" is
// written to it (the command asks, say, while its question is open), the headsets are unplugged and
// PATH.unplugged made; whenever a line "plug", they are plugged into their ports again and PATH.plugged made.
// --silent-host serves the headsets with no driver host: a listener on the host's socket takes every
// connection and never answers, as a host that hangs does. --stopped-host serves them with no driver host
// at all: nothing listens on the host's socket, as when it does not run. --plug-on-enter plugs the headsets
// when a line is read from the world's standard input (Enter, once the application's window shows), all at
// once, and says when (the local time, as the application's log writes it), so that their arrival at a
// running application can be timed; the host is waited for only then, and the world says once it serves them.
// --check-host tells what answers at a driver host's socket: 0 a host that serves this user, 1 no
// host, 3 a socket nobody listens on, 4 a host (or its folder) that refuses this user.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/SingleInstance.h"
#include "native/DFULoader.h"
#include "native/DeviceManager_objc.h"
#include "native/DriverConnection.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "platform/store/PropertyList.h"
#include "service/ServiceSettings.h"
#include "sim/BccmdResponder.h"
#include "sim/HeadsetConfig.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/demo/DemoHeadsets.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/HttpsFixtureServer.h"
#include "tests/support/ProgramEnd.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/UmockdevBridge.h"

namespace {

namespace fs = std::filesystem;

struct Options {
    std::string folder;
    int headsets = 0;
    std::string catalogue;
    std::string host;
    std::string resources;
    std::string userConfig;
    std::string checkService;
    std::string checkHost;
    bool fresh = false;
    bool sharedUpdateMode = false;
    bool updateModeWithoutSettings = false;
    bool withdrawFirmware = false;
    bool repeatedAdk = false;
    bool twoStep = false;
    bool serviceDown = false;
    bool untrustedService = false;
    bool redirectingService = false;
    bool damagedConfig = false;
    int runs = 1;
    bool replug = false;
    bool sayFirmware = false;
    bool silentHost = false;
    bool stoppedHost = false;
    bool plugOnEnter = false;
    bool serialLess = false;
    bool slowHeadsets = false;
    bool replugElsewhere = false;
    int otherChip = 0;
    std::string replugOnFile;
    std::vector<std::string> command;
};

std::optional<Options> Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--") {
            for (++i; i < argc; ++i)
                options.command.emplace_back(argv[i]);
            break;
        }
        bool* flag = arg == "--fresh"                          ? &options.fresh
                     : arg == "--shared-update-mode"           ? &options.sharedUpdateMode
                     : arg == "--update-mode-without-settings" ? &options.updateModeWithoutSettings
                     : arg == "--withdraw-firmware"            ? &options.withdrawFirmware
                     : arg == "--repeated-adk"                 ? &options.repeatedAdk
                     : arg == "--two-step"                     ? &options.twoStep
                     : arg == "--service-down"                 ? &options.serviceDown
                     : arg == "--untrusted-service"            ? &options.untrustedService
                     : arg == "--redirecting-service"          ? &options.redirectingService
                     : arg == "--damaged-config"               ? &options.damagedConfig
                     : arg == "--replug"                       ? &options.replug
                     : arg == "--say-firmware"                 ? &options.sayFirmware
                     : arg == "--silent-host"                  ? &options.silentHost
                     : arg == "--stopped-host"                 ? &options.stoppedHost
                     : arg == "--plug-on-enter"                ? &options.plugOnEnter
                     : arg == "--serial-less"                  ? &options.serialLess
                     : arg == "--slow-headsets"                ? &options.slowHeadsets
                     : arg == "--replug-elsewhere"             ? &options.replugElsewhere
                                                               : nullptr;
        if (flag) {
            *flag = true;
            continue;
        }
        std::optional<std::string> given = value();
        if (!given) return std::nullopt;
        if (arg == "--folder") {
            options.folder = *given;
        } else if (arg == "--headsets") {
            options.headsets = std::atoi(given->c_str());
        } else if (arg == "--runs") {
            options.runs = std::atoi(given->c_str());
        } else if (arg == "--service") {
            options.catalogue = *given;
        } else if (arg == "--host") {
            options.host = *given;
        } else if (arg == "--resources") {
            options.resources = *given;
        } else if (arg == "--user-config") {
            options.userConfig = *given;
        } else if (arg == "--check-service") {
            options.checkService = *given;
        } else if (arg == "--check-host") {
            options.checkHost = *given;
        } else if (arg == "--other-chip") {
            options.otherChip = static_cast<int>(std::strtol(given->c_str(), nullptr, 16));
        } else if (arg == "--replug-on-file") {
            options.replugOnFile = *given;
        } else {
            return std::nullopt;
        }
    }
    if (!options.checkHost.empty()) return options;
    if (!options.checkService.empty())
        return options.resources.empty() ? std::nullopt : std::optional(options);
    const int hosts = !options.host.empty() + options.silentHost + options.stoppedHost;
    const bool noHost = options.silentHost || options.stoppedHost;
    if (options.folder.empty() || options.command.empty() || options.headsets < 0 || options.headsets > 8 ||
        (options.headsets > 0 && hosts != 1) || options.runs < 1 || options.runs > 8 ||
        (options.replug && (options.headsets == 0 || noHost)) ||
        (options.replug + options.replugElsewhere + (options.otherChip != 0) > 1) ||
        ((options.replugElsewhere || options.otherChip != 0 || !options.replugOnFile.empty()) &&
         (options.headsets == 0 || noHost)) ||
        (options.otherChip != 0 &&
         (options.otherChip < 1 || options.otherChip > 0xFFFF || options.catalogue.empty())) ||
        (options.plugOnEnter && (options.headsets == 0 || options.runs > 1)) ||
        ((options.sharedUpdateMode || options.updateModeWithoutSettings || options.withdrawFirmware ||
          options.repeatedAdk || options.twoStep || options.serviceDown || options.untrustedService ||
          options.redirectingService || options.damagedConfig) &&
         options.catalogue.empty()) ||
        (options.untrustedService && options.redirectingService) ||
        (options.withdrawFirmware && options.runs < 2) ||
        (!options.catalogue.empty() && options.resources.empty()))
        return std::nullopt;
    return options;
}

void Say(const std::string& line) { std::printf("embedded world: %s\n", line.c_str()); }

std::optional<std::string> ServerAddress(const std::string& config) {
    const auto dictionary = platform::store::ReadPropertyListDictionary(config);
    if (!dictionary) return std::nullopt;
    auto found = dictionary->find("ServerAddress");
    if (found == dictionary->end()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&found->second);
    return text != nullptr ? std::optional(*text) : std::nullopt;
}

// Whether `config` names a service of its own, not the template's placeholder.
bool IsServiceConfigured(const std::string& config, const std::string& resources) {
    const auto address = ServerAddress(config);
    return address && !address->empty() && address != ServerAddress(resources + "/Config.plist");
}

// The test client identity as the application opens it: PKCS#12 under the pass phrase it uses.
bool WriteClientIdentity(const testsupport::TestCertificates& certificates, const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> certificateFile(
        BIO_new_file(certificates.clientCertificate.c_str(), "r"), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyFile(BIO_new_file(certificates.clientKey.c_str(), "r"),
                                                      BIO_free);
    if (!certificateFile || !keyFile) return false;
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(certificateFile.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!certificate || !key) return false;
    const std::string passPhrase = ServiceSettings::ClientIdentityPassPhrase();
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> bundle(
        PKCS12_create(passPhrase.c_str(), "ZyrUpdaterClient", key.get(), certificate.get(), nullptr, 0, 0, 0,
                      0, 0),
        PKCS12_free);
    if (!bundle) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "wb"), BIO_free);
    return out && i2d_PKCS12_bio(out.get(), bundle.get()) == 1;
}

// The application's Config.plist in the world's data folder: the bundle's template, pointed at the
// demo service and trusting its certificate authority.
bool WriteConfiguration(const Options& options, const std::string& dataFolder, const std::string& address,
                        const std::string& caFile, const std::string& identity) {
    const fs::path config = fs::path(dataFolder) / "Corvane/Corvane Updater/config/Config.plist";
    std::error_code error;
    fs::create_directories(config.parent_path(), error);
    fs::copy_file(fs::path(options.resources) / "Config.plist", config, fs::copy_options::overwrite_existing,
                  error);
    if (error) return false;
    return platform::store::SetPropertyListValue(config.string(), "ServerAddress", address) &&
           platform::store::SetPropertyListValue(config.string(), "ServerCAFile", caFile) &&
           platform::store::SetPropertyListValue(config.string(), "ClientIdentityFile", identity);
}

// A byte-order mark before the application's Config.plist, as an editor may put one: the file no longer
// reads as a property list.
bool DamageConfiguration(const std::string& dataFolder) {
    const fs::path config = fs::path(dataFolder) / "Corvane/Corvane Updater/config/Config.plist";
    std::ifstream in(config, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (content.empty()) return false;
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << "\xEF\xBB\xBF" << content;
    return static_cast<bool>(out);
}

// Edits one document of the served catalogue in place; false when it does not read as JSON.
bool EditDocument(const fs::path& path, const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(path);
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded()) return false;
    edit(document);
    std::ofstream(path) << document.dump(1);
    return true;
}

// The update-mode ids of the Kestrel 52 (configuration 2) given to the Meridian (model 2) too.
bool ShareTheUpdateMode(const fs::path& served) {
    const auto share = [](nlohmann::json& records, const char* idKey, std::int64_t id, const char* listKey,
                          std::int64_t added) {
        if (!records.is_array()) return;
        for (auto& record : records)
            if (record.value(idKey, std::int64_t{0}) == id && record[listKey].is_array())
                record[listKey].push_back(added);
    };
    return EditDocument(served / "GetCoreConfigurationsDto.json",
                        [&](nlohmann::json& document) {
                            share(document["GetCoreConfigurationsDtoResult"], "CoreConfigurationId", 2,
                                  "DeviceModelsIds", 2);
                        }) &&
           EditDocument(served / "GetDeviceModelsDto.json", [&](nlohmann::json& document) {
               share(document["GetDeviceModelsDtoResult"], "DeviceModelId", 2, "CoreConfigurationsIds", 2);
           });
}

// The Meridian's own update mode (configuration 4): the Kestrel 52's (2) under the product id given.
bool GiveTheMeridianItsUpdateMode(const fs::path& served, int productId) {
    return EditDocument(served / "GetCoreConfigurationsDto.json",
                        [&](nlohmann::json& document) {
                            auto& records = document["GetCoreConfigurationsDtoResult"];
                            if (!records.is_array()) return;
                            for (const auto& record : records) {
                                if (record.value("CoreConfigurationId", std::int64_t{0}) != 2) continue;
                                auto own = record;
                                own["CoreConfigurationId"] = 4;
                                own["ProductId"] = productId;
                                own["DeviceModelsIds"] = nlohmann::json{2};
                                own["FirmwaresIds"] = nlohmann::json::array();
                                records.push_back(std::move(own));
                                return;
                            }
                        }) &&
           EditDocument(served / "GetDeviceModelsDto.json", [](nlohmann::json& document) {
               for (auto& record : document["GetDeviceModelsDtoResult"])
                   if (record.value("DeviceModelId", std::int64_t{0}) == 2 &&
                       record["CoreConfigurationsIds"].is_array())
                       record["CoreConfigurationsIds"].push_back(4);
           });
}

// The update mode's configuration (2) without device settings.
bool DropTheUpdateModesSettings(const fs::path& served) {
    return EditDocument(served / "GetCoreConfigurationsDto.json", [](nlohmann::json& document) {
        for (auto& record : document["GetCoreConfigurationsDtoResult"])
            if (record.value("CoreConfigurationId", std::int64_t{0}) == 2) record.erase("DeviceSettingsIds");
    });
}

// Firmware 3 (1.3) with an erase image that goes down first, for every version it updates.
bool MakeTheUpdateTwoSteps(const fs::path& served) {
    return EditDocument(served / "GetFirmwareBasedOnClientTypeDto.json", [](nlohmann::json& document) {
        for (auto& record : document["GetFirmwareBasedOnClientTypeDtoResult"]) {
            if (record.value("FirmwareId", std::int64_t{0}) != 3) continue;
            record["EraseName"] = "K52 1.3 erase";
            record["TwoStepIntervalsString"] = record["VersionIntervalsString"];
        }
    });
}

// Firmware 3 (1.3) withdrawn, firmware 4 (1.4) offered in its place for the same versions.
bool WithdrawTheFirmware(const fs::path& served) {
    return EditDocument(served / "GetFirmwareBasedOnClientTypeDto.json",
                        [](nlohmann::json& document) {
                            for (auto& record : document["GetFirmwareBasedOnClientTypeDtoResult"]) {
                                if (record.value("FirmwareId", std::int64_t{0}) != 3) continue;
                                record["FirmwareId"] = 4;
                                record["VersionString"] = "1.4";
                                record["Name"] = "K52 1.4";
                            }
                        }) &&
           EditDocument(served / "GetCoreConfigurationsDto.json", [](nlohmann::json& document) {
               for (auto& record : document["GetCoreConfigurationsDtoResult"])
                   if (record["FirmwaresIds"].is_array())
                       for (auto& id : record["FirmwaresIds"])
                           if (id == 3) id = 4;
           });
}

// ADK 1 delivered a second time after the first, that copy disabled.
bool RepeatTheAdk(const fs::path& served) {
    bool repeated = false;
    return EditDocument(served / "GetAdkDto.json",
                        [&](nlohmann::json& document) {
                            auto& records = document["GetAdkDtoResult"];
                            if (!records.is_array()) return;
                            for (const auto& record : records) {
                                if (record.value("AdkId", std::int64_t{0}) != 1) continue;
                                auto copy = record;
                                copy["IsEnabled"] = false;
                                records.push_back(std::move(copy));
                                repeated = true;
                                return;
                            }
                        }) &&
           repeated;
}

// The catalogue served: the demo catalogue, its macOS 10.11 system record given the version of the
// system this runs on, as the application reports it, so that the service's records for the running
// system apply; changed as the options ask.
std::optional<std::string> CatalogueForThisSystem(const std::string& catalogue, const std::string& folder,
                                                  const Options& options) {
    const fs::path served = fs::path(folder) / "catalogue";
    std::error_code error;
    fs::remove_all(served, error);
    fs::copy(catalogue, served, fs::copy_options::recursive, error);
    if (error) return std::nullopt;
    const fs::path systems = served / "GetOSDto.json";
    std::ifstream in(systems);
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded() || !document["GetOSDtoResult"].is_array()) return std::nullopt;
    for (auto& system : document["GetOSDtoResult"]) {
        if (system.value("MajorVersion", 0) == 10 && system.value("MinorVersion", 0) == 11 &&
            system.contains("Name")) {
            system["MajorVersion"] = DeviceManager_objc::getMajorVersion();
            system["MinorVersion"] = DeviceManager_objc::getMinorVersion();
            system["Name"] = "This computer";
        }
    }
    std::ofstream(systems) << document.dump(1);
    if (options.sharedUpdateMode && !ShareTheUpdateMode(served)) return std::nullopt;
    if (options.updateModeWithoutSettings && !DropTheUpdateModesSettings(served)) return std::nullopt;
    if (options.repeatedAdk && !RepeatTheAdk(served)) return std::nullopt;
    if (options.twoStep && !MakeTheUpdateTwoSteps(served)) return std::nullopt;
    if (options.otherChip != 0 && options.otherChip != demo::kDfuProductId &&
        !GiveTheMeridianItsUpdateMode(served, options.otherChip))
        return std::nullopt;
    return served.string();
}

enum HostFound { kHostServes = 0, kNoHost = 1, kStaleSocket = 3, kHostRefuses = 4 };

// What answers at a driver host's socket, told the way the user can act on it.
int CheckHost(const std::string& socketPath) {
    const auto say = [&](int found, const std::string& what) {
        std::printf("%s\n", what.c_str());
        return found;
    };
    struct stat info {};
    if (::lstat(socketPath.c_str(), &info) != 0) {
        if (errno == EACCES)
            return say(kHostRefuses,
                       "refused: the folder of " + socketPath +
                           " is closed to this user (not in the host's allowed group, plugdev)");
        return say(kNoHost, "no host: nothing at " + socketPath);
    }
    if (!S_ISSOCK(info.st_mode)) return say(kStaleSocket, "no host: " + socketPath + " is not a socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return say(kNoHost, "no host: the path is too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return say(kNoHost, "no host: " + std::string(std::strerror(errno)));
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    // The host lets a client in, then hangs up at once on a user it does not allow.
    bool hungUp = false;
    if (connected == 0) {
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        hungUp = ::poll(&entry, 1, 300) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    ::close(fd);
    if (connected != 0) {
        if (error == ECONNREFUSED)
            return say(kStaleSocket, "a stale socket: " + socketPath + " is left, but no host listens on it");
        if (error == EACCES || error == EPERM)
            return say(kHostRefuses,
                       "refused: " + socketPath +
                           " is closed to this user (not in the host's allowed group, plugdev)");
        return say(kNoHost, "no host: " + socketPath + ": " + std::strerror(error));
    }
    if (hungUp)
        return say(kHostRefuses, "refused: the host on " + socketPath +
                                     " does not let this user in (not in its allowed group, plugdev)");
    platform::kernel::SocketUserClientTransport transport(socketPath, std::chrono::seconds(5));
    std::vector<platform::kernel::ServiceObject> services;
    if (transport.GetMatchingServices(zyr::kDriverClassName, &services) ==
        platform::kernel::kIOReturnNotAttached)
        return say(kHostRefuses, "refused: the host on " + socketPath + " does not answer this user");
    return say(kHostServes,
               "a host serves " + std::to_string(services.size()) + " headset(s) on " + socketPath);
}

// Held for the world's life, beside its folder: a second world for the same folder finds it taken.
int TakeWorldLock(const std::string& folder) {
    const std::string path = folder + ".lock";
    const int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return -1;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return lock;
    ::close(lock);
    return -1;
}

// Another world runs in the folder: its application comes forward, as a second start of it would
// have it. It may still be setting up its headsets; wait for it while it runs.
bool BringRunningWorldForward(const std::string& folder) {
    const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < patience) {
        if (const auto place = SingleInstance::DefaultFolder()) {
            if (SingleInstance(*place, SingleInstance::DefaultKey()).HandOver()) return true;
        }
        const int lock = TakeWorldLock(folder);
        if (lock >= 0) {  // it has ended meanwhile
            ::close(lock);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

pid_t child = -1;
// The world was told to end: no command starts again.
volatile sig_atomic_t told = 0;

void Forward(int signal) {
    told = 1;
    if (child > 0) ::kill(child, signal);
}

// Runs the command with this process's environment and `driverSocket` as its ZYRUSBDRIVER_SOCKET (when
// not empty): its own environment, since the world's threads read this process's.
int Run(const std::vector<std::string>& command, const std::string& driverSocket) {
    std::vector<char*> arguments;
    for (const auto& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<std::string> environment = testsupport::InheritedEnvironment();
    if (!driverSocket.empty()) {
        std::erase_if(environment,
                      [](const std::string& entry) { return entry.starts_with("ZYRUSBDRIVER_SOCKET="); });
        environment.push_back("ZYRUSBDRIVER_SOCKET=" + driverSocket);
    }
    const auto envp = testsupport::ExecVector(environment);
    const pid_t world = ::getpid();
    child = ::fork();
    if (child < 0) {
        std::perror("embedded world: cannot start the command");
        return 127;
    }
    if (child == 0) {
        // The command ends as told when the world ends, however it ends (killed included).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != world) ::_exit(127);
        ::execvpe(arguments[0], arguments.data(), envp.data());
        std::perror("embedded world: cannot start the command");
        ::_exit(127);
    }
    // Told to end (the session's end, Ctrl-C, a closed terminal): the command is told, and the world
    // ends once it has.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::signal(signal, Forward);
    // Told while the command was being started: it is told now.
    if (told) ::kill(child, SIGTERM);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    child = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A driver host that hangs: it takes every connection on its socket and never answers.
class SilentHost {
  public:
    explicit SilentHost(std::string path) : path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listener_ < 0 || path_.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        ::unlink(path_.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            return;
        listening_ = true;
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                taken_.push_back(client);
            }
        });
    }
    ~SilentHost() {
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // the accept returns
        if (thread_.joinable()) thread_.join();
        for (const int client : taken_)
            ::close(client);
        if (listener_ >= 0) ::close(listener_);
        ::unlink(path_.c_str());
    }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

    bool Listening() const { return listening_; }
    const std::string& SocketPath() const { return path_; }

  private:
    const std::string path_;
    int listener_ = -1;
    bool listening_ = false;
    std::vector<int> taken_;  // the accepting thread's
    std::thread thread_;
};

// The local time as the application's log writes it.
std::string LogTimeNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t used = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S:", &local);
    std::snprintf(text + used, sizeof text - used, "%03d", static_cast<int>(millis));
    return text;
}

// Reads up to the end of a line from `fd`, into `line` when given; false when it ends first or `stop`
// becomes readable (closed).
bool ReadALine(int fd, int stop, std::string* line = nullptr) {
    if (line) line->clear();
    for (;;) {
        pollfd looks[] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(looks, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (looks[1].revents != 0) return false;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (c == '\n') return true;
        if (line) line->push_back(c);
    }
}

// Waits until the host serves each of the headsets, as the application will ask it.
bool HostServes(const testsupport::DriverHostProcess& host,
                const std::vector<std::shared_ptr<sim::SimulatedHeadset>>& headsets) {
    DriverConnection::SetTransport(
        std::make_shared<platform::kernel::SocketUserClientTransport>(host.SocketPath()));
    bool serves = true;
    for (const auto& headset : headsets)
        serves = serves &&
                 testsupport::Eventually([&] { return DFULoader::IsDeviceConnected(headset->EntryPath()); });
    DriverConnection::SetTransport(nullptr);
    return serves;
}

// Each headset unplugged and, once the system has seen it go, plugged into its port again, as a hand
// does: a removal and an arrival for udev and the host; `elsewhere`, into a port no headset had.
bool Replug(sim::SimulatedBus& bus, testsupport::UmockdevBridge& bridge,
            const std::vector<std::shared_ptr<sim::SimulatedHeadset>>& headsets,
            const testsupport::DriverHostProcess& host, bool elsewhere = false) {
    std::vector<std::vector<std::uint8_t>> ports;
    for (const auto& headset : headsets) {
        ports.push_back(elsewhere ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(10 + ports.size())}
                                  : headset->Ports());
        bus.Unplug(headset);
    }
    if (!bridge.Settle()) {
        std::fprintf(stderr, "embedded world: the headsets did not leave\n");
        return false;
    }
    for (std::size_t i = 0; i < headsets.size(); ++i)
        bus.Plug(headsets[i], ports[i]);
    if (!bridge.Settle() || !HostServes(host, headsets)) {
        std::fprintf(stderr, "embedded world: the headsets did not come back:\n%s\n", host.Log().c_str());
        return false;
    }
    Say(elsewhere ? "the headsets were unplugged and plugged into other ports"
                  : "the headsets were unplugged and plugged in again");
    return true;
}

// The headsets unplugged, and a chip of another model plugged into a port none of them had, in its update
// mode, showing no serial number and `productId` there.
std::shared_ptr<sim::SimulatedHeadset> PlugAnotherModelsChip(
    sim::SimulatedBus& bus, testsupport::UmockdevBridge& bridge,
    const std::vector<std::shared_ptr<sim::SimulatedHeadset>>& headsets,
    const testsupport::DriverHostProcess& host, int productId) {
    for (const auto& headset : headsets)
        bus.Unplug(headset);
    auto config = demo::HeadsetConfigFor(static_cast<int>(headsets.size()));
    config.mode = sim::HeadsetMode::Dfu;
    config.serialNumber.clear();
    config.dfuProductId = static_cast<std::uint16_t>(productId);
    auto chip = sim::SimulatedHeadset::Create(std::move(config));
    bus.Plug(chip, {14});
    if (!bridge.Settle() || !HostServes(host, {chip})) {
        std::fprintf(stderr, "embedded world: the other chip did not come:\n%s\n", host.Log().c_str());
        return nullptr;
    }
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", demo::kVendorId, productId);
    Say("the headsets were unplugged, another model's chip (" + std::string(ids) + ") plugged in at " +
        chip->PortPath());
    return chip;
}

std::string Sha256(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "?";
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

// What each headset holds in its flash, beside the offered image as a headset holds it.
void SayFirmware(const std::vector<std::shared_ptr<sim::SimulatedHeadset>>& headsets,
                 const std::shared_ptr<sim::SimulatedHeadset>& other) {
    Say("offered firmware sha256 " + Sha256(demo::NewFirmwarePayload()));
    for (std::size_t i = 0; i < headsets.size(); ++i)
        Say("headset " + std::to_string(i + 1) + " firmware sha256 " + Sha256(headsets[i]->Firmware()));
    if (other) Say("other chip firmware sha256 " + Sha256(other->Firmware()));
}

}  // namespace

int main(int argc, char** argv) {
    // Its lines tell what the world is doing while the application runs, also into a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto parsed = Parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: corvane-demo-world --folder DIR [--fresh] [--headsets N (--host ZyrUSBDriver | "
                     "--silent-host | --stopped-host) [--plug-on-enter]] "
                     "[--service CATALOGUE --resources RESOURCES [--shared-update-mode] "
                     "[--update-mode-without-settings] [--withdraw-firmware] [--repeated-adk] [--two-step] "
                     "[--service-down] [--untrusted-service | --redirecting-service] [--damaged-config]] "
                     "[--serial-less] [--slow-headsets] "
                     "[--runs N [--replug | --replug-elsewhere | --other-chip PRODUCT_ID]] "
                     "[--replug-on-file PATH] [--say-firmware] -- COMMAND...\n"
                     "       corvane-demo-world --check-service CONFIG --resources RESOURCES\n"
                     "       corvane-demo-world --check-host SOCKET\n");
        return 2;
    }
    const Options& options = *parsed;
    if (!options.checkHost.empty()) return CheckHost(options.checkHost);
    if (!options.checkService.empty())
        return IsServiceConfigured(options.checkService, options.resources) ? 0 : 1;
    std::error_code error;
    fs::path normal = fs::absolute(options.folder).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    const std::string folder = normal.string();

    // The world's own places: the application's settings and data never touch the user's.
    const std::string configFolder = folder + "/config";
    const std::string dataFolder = folder + "/data";
    const std::string runtimeFolder = folder + "/runtime";
    ::setenv("XDG_CONFIG_HOME", configFolder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", dataFolder.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    fs::create_directories(fs::path(folder).parent_path(), error);
    const int worldLock = TakeWorldLock(folder);
    if (worldLock < 0) {
        Say("a world runs in " + folder + " already; bringing its application forward");
        if (BringRunningWorldForward(folder)) return 0;
        std::fprintf(stderr, "embedded world: the world in %s did not answer\n", folder.c_str());
        return 1;
    }
    if (options.fresh) fs::remove_all(folder, error);
    for (const auto& place : {configFolder, dataFolder, runtimeFolder})
        fs::create_directories(place, error);
    fs::permissions(runtimeFolder, fs::perms::owner_all, error);
    Say("settings and data in " + folder);

    std::shared_ptr<sim::SimulatedBus> bus;
    std::unique_ptr<testsupport::UmockdevBridge> bridge;
    std::unique_ptr<testsupport::DriverHostProcess> host;
    std::unique_ptr<SilentHost> silent;
    std::string driverSocket;  // the command's ZYRUSBDRIVER_SOCKET
    std::vector<std::shared_ptr<sim::SimulatedHeadset>> headsets;
    std::unique_ptr<demo::FirmwareNames> names;
    if (options.headsets > 0) {
        if (!testsupport::UmockdevBridge::PreloadActive()) {
            std::fprintf(stderr,
                         "embedded world: simulated headsets need umockdev's preload (umockdev-wrapper)\n");
            return 1;
        }
        // Before the world's first thread: making it sets UMOCKDEV_DIR.
        testsupport::UmockdevBridge::MakeTestbed();
    }
    // The world's threads start here: its environment stays as it is from now on.
    testsupport::FreezeEnvironment();
    if (options.headsets > 0) {
        bus = sim::SimulatedBus::Create(1);
        bridge = std::make_unique<testsupport::UmockdevBridge>(bus);
        for (int i = 0; i < options.headsets; ++i) {
            auto config = demo::HeadsetConfigFor(i);
            if (options.serialLess) config.serialNumber.clear();
            if (options.slowHeadsets) config.latencies.hciAnswer = std::chrono::milliseconds(400);
            headsets.push_back(sim::SimulatedHeadset::Create(std::move(config)));
            if (!options.plugOnEnter) bus->Plug(headsets.back(), {static_cast<std::uint8_t>(2 + i)});
        }
        names = std::make_unique<demo::FirmwareNames>(headsets);
        bus->AddObserver(names.get());
        if (!bridge->Settle()) {
            std::fprintf(stderr, "embedded world: the headsets did not appear\n");
            return 1;
        }
    }
    if (options.silentHost) {
        silent = std::make_unique<SilentHost>(runtimeFolder + "/ZyrUSBDriver.sock");
        if (!silent->Listening()) {
            std::fprintf(stderr, "embedded world: cannot listen on %s\n", silent->SocketPath().c_str());
            return 1;
        }
        driverSocket = silent->SocketPath();
        Say("a driver host that takes connections and never answers on " + silent->SocketPath());
    } else if (options.stoppedHost) {
        const std::string socket = runtimeFolder + "/ZyrUSBDriver.sock";
        fs::remove(socket, error);
        driverSocket = socket;
        Say("no driver host runs: nothing listens on " + socket);
    } else if (options.headsets > 0) {
        host = std::make_unique<testsupport::DriverHostProcess>(options.host, folder);
        if (!host->WaitUntilServing()) {
            std::fprintf(stderr, "embedded world: the driver host did not start:\n%s\n", host->Log().c_str());
            return 1;
        }
        driverSocket = host->SocketPath();
        if (options.plugOnEnter) {
            Say("driver host on " + host->SocketPath() + ", to serve " + std::to_string(options.headsets) +
                " simulated headset(s) (" + demo::kHeadsetName + ") once they are plugged in");
        } else {
            // The headsets are ready once the host serves each of them.
            if (!HostServes(*host, headsets)) {
                std::fprintf(stderr, "embedded world: the driver host does not serve the headset:\n%s\n",
                             host->Log().c_str());
                return 1;
            }
            Say("driver host serving " + std::to_string(options.headsets) + " simulated headset(s) (" +
                demo::kHeadsetName + ") on " + host->SocketPath());
        }
    }

    if (!options.userConfig.empty()) {
        const fs::path config = fs::path(dataFolder) / "Corvane/Corvane Updater/config/Config.plist";
        fs::create_directories(config.parent_path(), error);
        fs::copy_file(options.userConfig, config, fs::copy_options::overwrite_existing, error);
        Say("the service configured in " + options.userConfig);
    }
    std::unique_ptr<testsupport::HttpsFixtureServer> server;
    std::unique_ptr<testsupport::HttpsFixtureServer> redirector;
    std::optional<std::string> catalogue;
    if (!options.catalogue.empty()) {
        const auto& certificates = testsupport::TestCertificates::Shared();
        const std::string caFile = folder + "/demo-ca.pem";
        const std::string identity = folder + "/ZyrUpdaterClient.p12";
        fs::copy_file(certificates.caCertificate, caFile, fs::copy_options::overwrite_existing, error);
        if (error || !WriteClientIdentity(certificates, identity)) {
            std::fprintf(stderr, "embedded world: cannot write the demo certificates\n");
            return 1;
        }
        // Connections stay open between requests, as the real service's do.
        server = std::make_unique<testsupport::HttpsFixtureServer>(testsupport::FixtureServerOptions{
            .certificate = options.untrustedService ? testsupport::ServerCertificate::OtherCa
                                                    : testsupport::ServerCertificate::Own,
            .keepAlive = true});
        catalogue = CatalogueForThisSystem(options.catalogue, folder, options);
        if (!catalogue) {
            std::fprintf(stderr, "embedded world: cannot read the catalogue %s\n", options.catalogue.c_str());
            return 1;
        }
        server->ServeFolder(demo::kServicePrefix, *catalogue);
        const std::string content = testsupport::FirmwareContentAnswer(
            demo::NewFirmwareImage(), {},
            options.twoStep ? testsupport::MakeDfuImage(64 * 1024, demo::kVendorId, demo::kDfuProductId, 7)
                            : std::vector<std::uint8_t>{});
        for (const char* operation : {"GetFirmwareDfuContentDto", "GetFirmwareDfuEFContentDto"})
            server->Route(std::string(demo::kServicePrefix) + operation, {200, content});
        if (options.redirectingService) {
            redirector = std::make_unique<testsupport::HttpsFixtureServer>();
            redirector->Route("/", {.status = 302, .location = "http://127.0.0.1:9/"});
        }
        const std::string address = redirector ? redirector->BaseAddress() : server->BaseAddress();
        if (!WriteConfiguration(options, dataFolder, address, caFile, identity) ||
            (options.damagedConfig && !DamageConfiguration(dataFolder))) {
            std::fprintf(stderr, "embedded world: cannot write the application's configuration\n");
            return 1;
        }
        if (options.untrustedService) {
            Say("demo catalogue service on " + server->BaseAddress() + ", with a certificate nobody trusts");
        } else {
            Say("demo catalogue service on " + server->BaseAddress() + ", trusted for this run only");
        }
        if (redirector) Say("the configured service " + address + " sends every request on to plain http");
        if (options.damagedConfig) Say("the application's Config.plist begins with a byte-order mark");
        if (options.serviceDown) {
            server->Stop();
            Say("the demo catalogue service is down");
        }
    }

    // Plugged into a running application, all at once, when told; the main thread waits for the command.
    int stopPlugging[2] = {-1, -1};
    std::thread plugging;
    if (options.plugOnEnter) {
        if (::pipe2(stopPlugging, O_CLOEXEC) != 0) {
            std::perror("embedded world: pipe");
            return 1;
        }
        Say("press Enter to plug the headsets in");
        plugging = std::thread([&, stop = stopPlugging[0]] {
            if (!ReadALine(STDIN_FILENO, stop)) {
                Say("no headset plugged in: standard input ended or the command did");
                return;
            }
            const std::string at = LogTimeNow();
            for (std::size_t i = 0; i < headsets.size(); ++i)
                bus->Plug(headsets[i], {static_cast<std::uint8_t>(2 + i)});
            const bool settled = bridge->Settle();
            Say("plugged " + std::to_string(headsets.size()) + " headset(s) at " + at +
                (settled ? "" : ", and the system did not see them all"));
            if (settled && host) {
                Say(HostServes(*host, headsets)
                        ? "driver host serving " + std::to_string(headsets.size()) +
                              " simulated headset(s) (" + demo::kHeadsetName + ")"
                        : "the driver host does not serve the headsets:\n" + host->Log());
            }
            std::fflush(stdout);
        });
    }
    // Plugged out and in again whenever the command asks, until it has ended.
    int replugAsks = -1;
    int stopReplugging[2] = {-1, -1};
    std::thread replugging;
    if (!options.replugOnFile.empty()) {
        std::error_code ignored;
        fs::remove(options.replugOnFile, ignored);
        // Opened for writing too, so that a command closing its end is no end of the asks.
        if (::mkfifo(options.replugOnFile.c_str(), 0600) != 0 ||
            (replugAsks = ::open(options.replugOnFile.c_str(), O_RDWR | O_CLOEXEC)) < 0 ||
            ::pipe2(stopReplugging, O_CLOEXEC) != 0) {
            std::perror("embedded world: --replug-on-file");
            return 1;
        }
        replugging = std::thread([&, asks = replugAsks, stop = stopReplugging[0]] {
            // Asked in two steps, as a hand does it: out ("unplug"), then, once the command has seen them
            // go, in again ("plug"); each step is said done by a file of its own.
            std::vector<std::vector<std::uint8_t>> ports;
            std::string step;
            while (ReadALine(asks, stop, &step)) {
                if (step == "unplug") {
                    ports.clear();
                    for (const auto& headset : headsets) {
                        ports.push_back(headset->Ports());
                        bus->Unplug(headset);
                    }
                    if (!bridge->Settle()) return;
                    Say("the headsets were unplugged");
                    std::ofstream(options.replugOnFile + ".unplugged") << "unplugged\n";
                } else if (step == "plug") {
                    for (std::size_t i = 0; i < headsets.size() && i < ports.size(); ++i)
                        bus->Plug(headsets[i], ports[i]);
                    if (!bridge->Settle() || !HostServes(*host, headsets)) return;
                    Say("the headsets were plugged in again");
                    std::ofstream(options.replugOnFile + ".plugged") << "plugged\n";
                }
            }
        });
    }
    std::shared_ptr<sim::SimulatedHeadset> other;
    int status = Run(options.command, driverSocket);
    if (plugging.joinable()) {
        ::close(stopPlugging[1]);
        plugging.join();
        ::close(stopPlugging[0]);
    }
    if (options.sayFirmware) SayFirmware(headsets, other);
    for (int run = 2; run <= options.runs && !told; ++run) {
        Say("the command ended (status " + std::to_string(status) + ")");
        if ((options.replug || options.replugElsewhere) &&
            !Replug(*bus, *bridge, headsets, *host, options.replugElsewhere))
            return 1;
        if (options.otherChip != 0 && run == 2 &&
            !(other = PlugAnotherModelsChip(*bus, *bridge, headsets, *host, options.otherChip)))
            return 1;
        if (options.withdrawFirmware && run == 2) {
            if (!WithdrawTheFirmware(*catalogue)) {
                std::fprintf(stderr, "embedded world: cannot change the catalogue\n");
                return 1;
            }
            server->ServeFolder(demo::kServicePrefix, *catalogue);
            if (names) names->SetVersion("1.4");
            Say("the catalogue withdrew firmware 1.3 and offers 1.4 in its place");
        }
        if (told) break;
        Say("starting the command again");
        status = Run(options.command, driverSocket);
        if (options.sayFirmware) SayFirmware(headsets, other);
    }
    if (replugging.joinable()) {
        ::close(stopReplugging[1]);
        replugging.join();
        ::close(stopReplugging[0]);
        ::close(replugAsks);
    }
    server.reset();
    host.reset();
    silent.reset();
    if (names) bus->RemoveObserver(names.get());
    headsets.clear();
    bridge.reset();
    return testsupport::EndProgram(status);
}
