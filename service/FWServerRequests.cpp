// The wire side of the service client: addresses, the request engine and the mapping of answers.
#include <algorithm>
#include <cctype>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/ApplicationUpdateInfo.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/http/HttpClient.h"
#include "platform/record/RecordJson.h"
#include "service/FWServerData.h"
#include "service/ServiceTls.h"

namespace {

// GetDto puts this directly behind the server address, so its leading slash is the separator
// between the two.
constexpr char kPrefix[] = "/DeviceStorageService.svc/json/";

std::string Operation(const char* name) { return std::string(kPrefix) + name; }

// Matches in any letter case, but only the bare word: the length test rejects text with quotes or
// blanks around it before a copy is made.
bool IsNullText(const std::string& text) {
    if (text.size() != 4) return false;
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "null";
}

// One call of the engine: shared with its completions, which may outlive the call.
struct DtoCall {
    // Guards the fields below, which the completions and the waiting caller both touch. Only the
    // first setting of `pending` goes without it, before the object is shared.
    std::mutex mutex;
    bool closed = false;  // the caller has stopped waiting: later answers are dropped
    // Requests not yet answered. Above zero when the caller stops waiting, it means the time-out
    // struck first.
    std::size_t pending = 0;
    // Goes from true to false and never back, so one failed request decides the whole call.
    bool result = true;
    bool refusalLogged = false;             // one line for a refused server, not one per request
    std::optional<CatalogueReach> refusal;  // a request refused for want of trust
};

std::string Outcome(const platform::http::Response& response) {
    return response.error.empty() ? "status " + std::to_string(response.status) : response.error;
}

}  // namespace

// Every catalogue address in the form it is requested in (blanks as "%20"), computed once per answer.
struct FWServerData::RequestAddresses {
    // Needs no encoding, as it holds no blank. It lets SaveDtoResult rule out most answers before
    // it reads the stored user id.
    std::string userIdPrefix;
    std::vector<std::pair<std::string, std::function<void(FWServerData&, const std::string&)>>> lists;
    std::string lastUpdate;

    // Makes the function that fills one record list, chosen by member pointer. What the parser
    // returns replaces the list whole, even when it is empty.
    template <typename R>
    static std::function<void(FWServerData&, const std::string&)> Into(
        std::vector<std::shared_ptr<R>> CatalogueLists::*member) {
        return [member](FWServerData& self, const std::string& json) {
            // Parsed before the lock is taken, so readers of the lists do not wait for the
            // parsing. After the swap `records` holds the old list, which is freed only once the
            // lock is released, since locals are destroyed in reverse order.
            auto records = R::ListFromJsonText(json);
            std::lock_guard lock(self.listsMutex_);
            (self.lists_.*member).swap(records);
        };
    }

    // The addresses are rebuilt from the settings as they are when the answer arrives. If the
    // edition, the version or the client type has changed since the request, no address matches
    // and the answer is not stored.
    explicit RequestAddresses(const FWServerData& self) {
        using platform::http::EncodeBlanks;
        userIdPrefix = Operation("UpdateUserIdDto/");
        const std::string dto = self.DtoString();
        const std::string client = "/" + GlobalInfo::SharedInstance().ClientType();
        // Encodes in the same way as GetDto does when sending, since the two strings are compared
        // byte for byte: a blank in the edition is "%20" on both sides.
        auto at = [&](const char* name, const std::string& tail) {
            return EncodeBlanks(Operation(name) + tail);
        };
        // One row for each operation whose answer fills a list. Firmware and device options come
        // from the variants that end in the client type; an answer to an operation without a row,
        // such as GetFirmwareDto, changes no list.
        lists = {
            {at("GetAdkDto", dto), Into(&CatalogueLists::adksDto)},
            {at("GetAdkVersionIntervalsDto", dto), Into(&CatalogueLists::adkVersionIntervalsDto)},
            {at("GetApplicationSettingsDto", dto), Into(&CatalogueLists::applicationSettingsDto)},
            {at("GetApplicationUpdateDto", dto), Into(&CatalogueLists::applicationUpdatesDto)},
            {at("GetCoreConfigurationsDto", dto), Into(&CatalogueLists::coreConfigurationsDto)},
            {at("GetDeviceModelsDto", dto), Into(&CatalogueLists::deviceModelsDto)},
            {at("GetDeviceSettingsDto", dto), Into(&CatalogueLists::deviceSettingsDto)},
            {at("GetDriverDto", dto), Into(&CatalogueLists::driversDto)},
            {at("GetFirmwareBasedOnClientTypeDto", dto + client), Into(&CatalogueLists::firmwaresDto)},
            {at("GetOSDto", dto), Into(&CatalogueLists::operatingSystemsDto)},
            {at("GetTalvoButtonDto", dto), Into(&CatalogueLists::talvoButtonsDto)},
            {at("GetDeviceOptionBasedOnClientTypeDto", dto + client),
             Into(&CatalogueLists::deviceOptionsDto)},
            {at("GetTalvoButtonChineseDto", dto), Into(&CatalogueLists::talvoButtonChineseDto)},
            {at("GetDeviceOptionChineseDto", dto), Into(&CatalogueLists::deviceOptionChineseDto)},
            {at("GetDFUHelpDocumentChineseDto", dto), Into(&CatalogueLists::dFUHelpDocumentChineseDto)},
            {at("GetExternalFlashFirmwareDto", dto), Into(&CatalogueLists::externalFlashFirmwareDto)},
        };
        lastUpdate = at("GetLastUpdateDto", dto + "/true");
    }
};

// --- Addresses

std::string FWServerData::DtoString() const {
    auto& info = GlobalInfo::SharedInstance();
    const auto version = info.ProductVersion();
    // Without a version the segment stays empty but keeps its slashes, as in
    // "/<edition>//OSX/10/15", so the segments after it keep their positions.
    return "/" + info.ProductVersionType().ToString() + "/" +
           (version ? version->ToString() : std::string()) + "/" + OSTypes(OSTypes::OSX).ToString() + "/" +
           std::to_string(info.MajorVersion()) + "/" + std::to_string(info.MinorVersion());
}

// Holds the user id stored at the moment of the call. Once a registration's answer has stored a
// different id, this gives another address.
std::string FWServerData::UpdateUserIdDtoAddress() const {
    return Operation("UpdateUserIdDto/") + std::to_string(GlobalInfo::SharedInstance().GetUserId());
}
// For an answer to be stored, its getter must yield, with blanks encoded, the same text as its row
// in RequestAddresses. Change both together.
std::string FWServerData::GetAdkDtoAddress() const { return Operation("GetAdkDto") + DtoString(); }
std::string FWServerData::GetAdkVersionIntervalsDtoAddress() const {
    return Operation("GetAdkVersionIntervalsDto") + DtoString();
}
std::string FWServerData::GetApplicationSettingsDtoAddress() const {
    return Operation("GetApplicationSettingsDto") + DtoString();
}
std::string FWServerData::GetApplicationUpdateDtoAddress() const {
    return Operation("GetApplicationUpdateDto") + DtoString();
}
std::string FWServerData::GetCoreConfigurationsDtoAddress() const {
    return Operation("GetCoreConfigurationsDto") + DtoString();
}
std::string FWServerData::GetDeviceModelsDtoAddress() const {
    return Operation("GetDeviceModelsDto") + DtoString();
}
std::string FWServerData::GetDeviceSettingsDtoAddress() const {
    return Operation("GetDeviceSettingsDto") + DtoString();
}
std::string FWServerData::GetDriverDtoAddress() const { return Operation("GetDriverDto") + DtoString(); }
std::string FWServerData::GetFirmwareDtoAddress() const { return Operation("GetFirmwareDto") + DtoString(); }
std::string FWServerData::GetOSDtoAddress() const { return Operation("GetOSDto") + DtoString(); }
std::string FWServerData::GetTalvoButtonDtoAddress() const {
    return Operation("GetTalvoButtonDto") + DtoString();
}
std::string FWServerData::GetTalvoButtonChineseDtoAddress() const {
    return Operation("GetTalvoButtonChineseDto") + DtoString();
}
std::string FWServerData::GetDeviceOptionDtoAddress() const {
    return Operation("GetDeviceOptionDto") + DtoString();
}
// The "/true" tail is repeated in RequestAddresses::lastUpdate, by which SaveDtoResult recognises
// the answer.
std::string FWServerData::GetLastUpdateDtoAddress() const {
    return Operation("GetLastUpdateDto") + DtoString() + "/true";
}
std::string FWServerData::GetFirmwareDfuContentDtoAddress() const {
    return Operation("GetFirmwareDfuContentDto") + DtoString();
}
std::string FWServerData::GetFirmwareDfuEFContentDtoAddress() const {
    return Operation("GetFirmwareDfuEFContentDto") + DtoString();
}
std::string FWServerData::GetDriverContentDtoAddress() const {
    return Operation("GetDriverContentDto") + DtoString();
}
std::string FWServerData::GetDeviceOptionChineseDtoAddress() const {
    return Operation("GetDeviceOptionChineseDto") + DtoString();
}
std::string FWServerData::GetDFUHelpDocumentChineseAddressDto() const {
    return Operation("GetDFUHelpDocumentChineseDto") + DtoString();
}
std::string FWServerData::GetExternalFlashFirmwareDto() const {
    return Operation("GetExternalFlashFirmwareDto") + DtoString();
}
std::string FWServerData::UpdateStatisticsDtoAddress() const {
    return Operation("UpdateStatisticsDto") + DtoString();
}
// This address and the three statistics addresses for device, firmware and MAC address name the
// operation alone, without edition, version or system.
std::string FWServerData::UpdateUserStatisticsDtoAddress() const { return Operation("UpdateUserDataDto"); }
std::string FWServerData::UpdateDeviceStatisticsDtoAddress() const {
    return Operation("UpdateDeviceDataDto");
}
std::string FWServerData::UpdateFirmwareStatisticsDtoAddress() const {
    return Operation("UpdateFirmwareDataDto");
}
std::string FWServerData::UpdateMACAddressStatisticsDtoAddress() const {
    return Operation("UpdateMacAddressDataDto");
}
// The client type is the last segment, behind the system version, as in the matching row of
// RequestAddresses.
std::string FWServerData::GetFirmwareBasedOnClientTypeDtoAddress() const {
    return Operation("GetFirmwareBasedOnClientTypeDto") + DtoString() + "/" +
           GlobalInfo::SharedInstance().ClientType();
}
std::string FWServerData::GetDeviceOptionBasedOnClientTypeDtoAddress() const {
    return Operation("GetDeviceOptionBasedOnClientTypeDto") + DtoString() + "/" +
           GlobalInfo::SharedInstance().ClientType();
}

// --- The request engine

bool FWServerData::GetDto(const AddressList& first, const AddressList& second, std::int64_t timeoutSeconds,
                          HttpMethod method) {
    // For callers that need only success or failure; the reason is dropped.
    CatalogueReach failure = CatalogueReach::Unreachable;
    return GetDto(first, second, timeoutSeconds, method, failure);
}

// Hands the requests to a background queue, waits on a group that each completion leaves, then
// closes the call and judges it. `failure` is written only when the result is false. Lists filled
// by good answers stay filled even if another request fails.
bool FWServerData::GetDto(const AddressList& first, const AddressList& second, std::int64_t timeoutSeconds,
                          HttpMethod method, CatalogueReach& failure) {
    Logger::Trace("FWServerData GetDto(): Entering..");
    std::vector<std::string> urls;
    for (const AddressList* list : {&first, &second}) {
        if (!*list) continue;
        for (const auto& address : **list)
            urls.push_back(GlobalInfo::SharedInstance().ServerAddress() +
                           platform::http::EncodeBlanks(address));
    }
    // With both lists absent or empty nothing is sent and the call succeeds.
    bool result = true;
    if (!urls.empty()) {
        auto call = std::make_shared<DtoCall>();
        // The count and the group's entries are complete before anything is sent. Otherwise the
        // wait below could find an empty group and return at once.
        call->pending = urls.size();
        platform::Group group;
        for (std::size_t i = 0; i < urls.size(); ++i)
            group.Enter();
        // Weak, so a slow answer does not keep the client alive. If the client is gone, the answer
        // is counted but not mapped.
        std::weak_ptr<FWServerData> weak = weak_from_this();
        auto onTheNetwork = OnTheNetwork();
        // The caller goes straight on to its wait, so the time taken to hand over the requests
        // counts against the time-out too.
        platform::GlobalQueue(platform::QoS::Background)
            .Async([urls, method, call, group, weak, onTheNetwork] {
                // All at once: the group's time-out is for the slowest answer, not for their sum. The
                // client keeps its connections and TLS sessions, so few of them need a full handshake.
                auto& client = platform::http::HttpClient::Shared();
                for (const auto& url : urls) {
                    // Captures by value because it may run after GetDto has returned; mutable
                    // because it gives up its own token at the end.
                    auto completion = [url, method, call, group, weak,
                                       onTheNetwork](const platform::http::Response& response) mutable {
                        {
                            // Mapping under the call's lock: once the caller has given up, nothing of
                            // this call reaches the lists any more.
                            std::lock_guard lock(call->mutex);
                            if (call->closed) {
                                Logger::Debug("FWServerData GetDto(): late answer dropped: " + url);
                            } else {
                                if (!response.Succeeded()) {
                                    // An answer that is no refusal leaves an earlier reason in
                                    // place, so one refused request among several decides what is
                                    // reported. If the kinds differ, the last one handled wins.
                                    switch (ServiceTls::RefusalOf(response)) {
                                        case ServiceTls::Refusal::Certificate:
                                            call->refusal = CatalogueReach::Untrusted;
                                            break;
                                        case ServiceTls::Refusal::Redirect:
                                            call->refusal = CatalogueReach::SentElsewhere;
                                            break;
                                        case ServiceTls::Refusal::None:
                                            break;
                                    }
                                    // Once a refusal has been logged, LogRefusal is not called
                                    // again for this call; further failures get only the debug
                                    // line.
                                    if (call->refusalLogged || !ServiceTls::LogRefusal(response, url)) {
                                        Logger::Debug("FWServerData GetDto(): " + url +
                                                      " failed: " + Outcome(response));
                                    } else {
                                        call->refusalLogged = true;
                                    }
                                    call->result = false;
                                } else if (method == HttpMethod::GET) {
                                    // A GET without text fails even with a good status. A PUT is
                                    // judged by its status alone.
                                    auto text = response.Text();
                                    if (!text || text->empty()) {
                                        call->result = false;
                                    } else if (auto self = weak.lock()) {
                                        // Runs with the call's lock held, and the mapping then
                                        // takes listsMutex_. Code that holds listsMutex_ must
                                        // therefore not take a call's lock.
                                        self->SaveDtoResult(url, GetJSONText(text));
                                    }
                                }
                                // Failed answers count as well: `pending` tells only whether an
                                // answer came in time, `result` whether it was good.
                                --call->pending;
                            }
                        }
                        // Done after the lock is released, so the woken caller can take it, and
                        // for late answers too, so that each Enter has its Leave.
                        group.Leave();
                        // Released here rather than whenever the HTTP client destroys the
                        // completion, so ActiveWork does not depend on that.
                        onTheNetwork.reset();
                    };
                    if (method == HttpMethod::PUT) {
                        client.Put(url, std::move(completion));
                    } else {
                        client.Get(url, std::move(completion));
                    }
                }
            });
        // From here only the sending block and the completions hold the token, so the count
        // follows the requests and not this wait.
        onTheNetwork.reset();
        // A negative time-out becomes zero. With 60 s and sixteen requests the wait is at most 60
        // s in all.
        group.Wait(platform::Seconds(static_cast<double>(std::max<std::int64_t>(timeoutSeconds, 0))));
        std::lock_guard lock(call->mutex);
        call->closed = true;
        // The count decides, not the outcome of the wait. With one of sixteen answers missing,
        // `pending` is 1 and the call fails; if that answer takes the lock just before the caller
        // does, it is mapped and still counts.
        if (call->pending > 0) call->result = false;
        result = call->result;
        // A plain time-out, status error or empty answer has no refusal and is reported as
        // Unreachable.
        if (!result) failure = call->refusal.value_or(CatalogueReach::Unreachable);
    }
    Logger::Debug("FWServerData GetDto(): return " + Bool::ToString(result));
    Logger::Trace("FWServerData GetDto(): Exiting.");
    return result;
}

void FWServerData::SaveDtoResult(const std::string& address, const std::optional<std::string>& jsonString) {
    Logger::Trace("FWServerData SaveDtoResult(): Entering..");
    // An empty or null answer changes nothing: the list or the last update keeps what an earlier
    // answer put there.
    if (!jsonString || jsonString->empty() || IsNullText(*jsonString)) {
        Logger::Debug("FWServerData SaveDtoResult(): " + address + " returned null");
        Logger::Trace("FWServerData SaveDtoResult(): Exiting.");
        return;
    }
    // GetDto passes the full URL, while the addresses compared below start at the service path.
    const std::string path = String::RemoveAll(address, GlobalInfo::SharedInstance().ServerAddress());
    const RequestAddresses addresses(*this);
    // The stored user id is read only for an answer that can be the registration's.
    if (path.rfind(addresses.userIdPrefix, 0) == 0 &&
        path == platform::http::EncodeBlanks(UpdateUserIdDtoAddress())) {
        GlobalInfo::SharedInstance().SaveUserId(String::ToInt(*jsonString));
    } else {
        // The rows' addresses differ, so at most one list is filled and the search can stop there.
        for (const auto& [requested, assign] : addresses.lists) {
            if (path == requested) {
                assign(*this, *jsonString);
                break;
            }
        }
    }
    // Tested apart from the rows, which do not include this operation. It searches the whole
    // address, so the server part in front does not matter.
    if (address.find(addresses.lastUpdate) != std::string::npos) {
        const auto json = platform::record::ParseJson(*jsonString);
        // Stays empty when the JSON is not an object, and then clears the stored update.
        std::shared_ptr<ApplicationUpdateInfo> update;
        if (json.is_object()) {
            update = std::make_shared<ApplicationUpdateInfo>();
            update->FillFrom(json);
        }
        SetLastUpdate(std::move(update));
    }
    Logger::Trace("FWServerData SaveDtoResult(): Exiting.");
}

// Cuts the text instead of parsing it: the last character goes, then everything through the first
// colon. `{"R":[{"Id":1}]}` with a line feed becomes `[{"Id":1}]`, and `{"R":"ab"}` becomes `"ab"`
// with its quotes. Absent or empty input gives an empty string.
std::string FWServerData::GetJSONText(const std::optional<std::string>& text) {
    if (!text || text->empty()) return "";
    std::string rest = *text;
    // White space after the closing brace (a server's final line feed) is not the character to drop.
    while (!rest.empty() &&
           (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t'))
        rest.pop_back();
    // Text of white space alone ends here; without this, size() - 1 below would wrap around.
    if (rest.empty()) return "";
    // The last character, which may take several bytes.
    std::size_t last = rest.size() - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the character's first byte. For 61 C3
    // A9, `last` goes from 2 to 1 and only 61 is kept.
    while (last > 0 && (static_cast<unsigned char>(rest[last]) & 0xC0) == 0x80)
        --last;
    rest.resize(last);
    // Only the first colon counts, so colons within the value survive. Without a colon the text is
    // returned short of its last character.
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos) rest.erase(0, colon + 1);
    return rest;
}
