// Firmware images and driver archives fetched one at a time, and the device-model lookup.
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/http/HttpClient.h"
#include "service/ContentAnswers.h"
#include "service/FWServerData.h"
#include "service/ServiceTls.h"

namespace {

// In seconds. FetchOne can block its caller this long, so a call on the main thread would stall
// it.
constexpr double kDownloadTimeout = 60.0;

// One GET whose answer `parse` turns into a value; waits on the clock. An answer after the time-out
// is dropped, and so is one that is not a 2xx text answer. `onTheNetwork` is held until the answer came.
template <typename T>
std::optional<T> FetchOne(const std::string& url, std::function<std::optional<T>(const std::string&)> parse,
                          std::shared_ptr<void> onTheNetwork) {
    // Shared by the caller and the completion, since either may finish last: after a time-out the
    // caller returns while the request still holds this. Both `closed` and `value` are touched
    // only under `mutex`.
    struct State {
        std::mutex mutex;
        bool closed = false;
        std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    platform::Group group;
    // Entered before the work is queued; otherwise the wait below could find nothing to wait for
    // and return at once.
    group.Enter();
    platform::GlobalQueue(platform::QoS::Background).Async([url, parse, state, group, onTheNetwork] {
        platform::http::HttpClient::Shared().Get(
            url, [url, parse, state, group, onTheNetwork](const platform::http::Response& response) mutable {
                std::optional<T> value;
                if (!response.Succeeded()) {
                    if (!ServiceTls::LogRefusal(response, url)) {
                        Logger::Debug("FWServerData Download(): " + url + " failed: " +
                                      (response.error.empty() ? "status " + std::to_string(response.status)
                                                              : response.error));
                    }
                } else if (auto text = response.Text()) {
                    value = parse(FWServerData::GetJSONText(text));
                }
                {
                    // The order in which the two sides take the lock decides. A value stored
                    // before the caller sets `closed` is returned, even if the wait has just run
                    // out; a later one is dropped.
                    std::lock_guard lock(state->mutex);
                    if (state->closed) {
                        Logger::Debug("FWServerData Download(): late answer dropped: " + url);
                    } else {
                        state->value = std::move(value);
                    }
                }
                // Reached for failed answers as well, so the caller need not sit out the 60
                // seconds. It follows the store, so a woken caller finds the value.
                group.Leave();
                onTheNetwork.reset();
            });
    });
    // Gives up this function's own hold. From here the copies in the request's closures decide how
    // long the request counts as active work, even past a time-out.
    onTheNetwork.reset();
    group.Wait(platform::Seconds(kDownloadTimeout));
    std::lock_guard lock(state->mutex);
    state->closed = true;
    // The result is built before the lock goes at the end of the scope.
    return std::move(state->value);
}

// Only `address` has its blanks encoded; the id follows as the last path segment, so id 42 ends
// the URL in "/42".
std::string DownloadUrl(const std::string& address, std::int64_t id) {
    return GlobalInfo::SharedInstance().ServerAddress() + platform::http::EncodeBlanks(address) + "/" +
           std::to_string(id);
}

}  // namespace

// Blocks until the answer or the time-out. A firmware without a name gives null, because its DFU
// image is then not looked for and no content is built without one.
std::shared_ptr<FirmwareContent> FWServerData::GetFirmwareContent(const std::shared_ptr<Firmware>& firmware,
                                                                  bool isDisplayErrorIfFail,
                                                                  const ContentCheck& check) {
    TraceScope trace("FWServerData", "GetFirmwareContent");
    if (!firmware) {
        Logger::Debug("FWServerData GetFirmwareContent(): return null");
        return nullptr;
    }
    Logger::Debug("FWServerData GetFirmwareContent(): firmware = " + firmware->Name.value_or("") +
                  ", isDisplayErrorIfFail = " + Bool::ToString(isDisplayErrorIfFail));
    ContentAnswers::FirmwareParts wanted;
    wanted.dfu = !GlobalDefinitions::IsNullOrEmpty(firmware->Name);
    wanted.ef = firmware->ExternalFlashFirmwareData && !firmware->ExternalFlashFirmwareData->empty() &&
                firmware->ExternalFlashFirmwareData->front() != nullptr &&
                !GlobalDefinitions::IsNullOrEmpty(firmware->ExternalFlashFirmwareData->front()->Name);
    wanted.erase = !GlobalDefinitions::IsNullOrEmpty(firmware->EraseName);

    ServiceTls::Install(platform::http::HttpClient::Shared());
    // The parser captures `wanted` by value, as it may still run after a time-out, when this call
    // has returned.
    auto images = FetchOne<ContentAnswers::FirmwareImages>(
        DownloadUrl(GetFirmwareDfuEFContentDtoAddress(), firmware->FirmwareId),
        [wanted](const std::string& text) { return ContentAnswers::ParseFirmwareContent(text, wanted); },
        OnTheNetwork());

    std::shared_ptr<FirmwareContent> content;
    // Two different failures: `images` is absent when no usable answer came in time, `images->dfu`
    // when the answer held no valid DFU image. A missing EF or Erase image only leaves that part
    // unset, and `check` then sees the content without it.
    if (images && images->dfu) {
        content = std::make_shared<FirmwareContent>();
        content->Dfu.Set(std::move(*images->dfu));
        if (images->ef) content->EF.Set(std::move(*images->ef));
        if (images->erase) content->Erase.Set(std::move(*images->erase));
        if (check && !check(*content)) {
            Logger::Debug("FWServerData GetFirmwareContent(): content check failed");
            content = nullptr;
        }
    }
    if (content) {
        Logger::Debug("FWServerData GetFirmwareContent(): return content");
        return content;
    }
    // Both the caller and the settings must want the message. Content that `check` refused is
    // reported like a failed download.
    if (isDisplayErrorIfFail && CurrentApplicationSettings()->IsShowFirmwareDownloadError) {
        Logger::Debug("FWServerData GetFirmwareContent(): Show FirmwareFileDownloadFail");
        GlobalInfo::SharedInstance().ShowToolTipMessage(
            Language::Instance().GetMessage(MessageType::FirmwareFileDownloadFail).Main);
    }
    Logger::Debug("FWServerData GetFirmwareContent(): return null");
    return nullptr;
}

// Works like GetFirmwareContent with one array and no check. A result that is not null holds at
// least one byte, as the parser treats an archive without any as a failure. The settings alone
// decide whether the user sees a message.
SharedBytes FWServerData::GetDriverContent(const std::shared_ptr<Driver>& driver) {
    TraceScope trace("FWServerData", "GetDriverContent");
    if (!driver) {
        Logger::Debug("FWServerData GetDriverContent(): return null");
        return nullptr;
    }
    const auto version = driver->VersionData();
    Logger::Debug("FWServerData GetDriverContent(): driver = " + driver->Name.value_or("") +
                  ", driver version = " + (version ? version->ToString() : std::string()));
    ServiceTls::Install(platform::http::HttpClient::Shared());
    auto archive = FetchOne<Bytes>(
        DownloadUrl(GetDriverContentDtoAddress(), driver->DriverId),
        [](const std::string& text) { return ContentAnswers::ParseDriverArchive(text); }, OnTheNetwork());
    if (archive) {
        Logger::Debug("FWServerData GetDriverContent(): return archive");
        return std::make_shared<const Bytes>(std::move(*archive));
    }
    if (CurrentApplicationSettings()->IsShowDriverDownloadError) {
        Logger::Debug("FWServerData GetDriverContent(): Show DriverDownloadFail");
        GlobalInfo::SharedInstance().ShowToolTipMessage(
            Language::Instance().GetMessage(MessageType::DriverDownloadFail).Main);
    }
    Logger::Debug("FWServerData GetDriverContent(): return null");
    return nullptr;
}

// Finds the first model whose released name equals `deviceName` exactly and which has a
// configuration with both ids. Without a name the answer is null, whatever the ids are. Disabled
// models count only when disabled items are allowed.
std::shared_ptr<DeviceModel> FWServerData::GetDeviceModel(const std::optional<std::string>& deviceName,
                                                          std::int64_t vendorId,
                                                          std::int64_t productId) const {
    TraceScope trace("FWServerData", "GetDeviceModel");
    if (deviceName) Logger::Debug("FWServerData GetDeviceModel(): deviceName = " + *deviceName);
    Logger::Debug("FWServerData GetDeviceModel(): vendorId = " + std::to_string(vendorId) +
                  ", productId = " + std::to_string(productId));
    if (!GlobalDefinitions::IsNullOrEmpty(deviceName)) {
        const auto catalogue = published_.Current();
        const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
        for (DeviceModel* model : catalogue->Records<DeviceModel>()) {
            if (!(model->IsEnabled || allowDisabled) || model->ReleasedName != deviceName ||
                !model->CoreConfigurations)
                continue;
            for (const CoreConfiguration* configuration : *model->CoreConfigurations) {
                // Both ids must match in the same configuration: with 10/1 and 20/2 listed, a
                // search for 10/2 finds nothing.
                if (configuration->VendorId == vendorId && configuration->ProductId == productId) {
                    Logger::Debug("FWServerData GetDeviceModel(): return headset");
                    return catalogue->Share(model);
                }
            }
        }
    }
    Logger::Debug("FWServerData GetDeviceModel(): return null");
    return nullptr;
}
