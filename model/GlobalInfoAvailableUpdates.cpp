// The list of available updates of GlobalInfo: it is made of service records, so it lives with them.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "model/Catalogue.h"
#include "model/ModelLog.h"
#include "model/OS.h"

namespace {

using UpdateList = std::vector<std::shared_ptr<AvailableUpdate>>;

std::string_view BoolText(bool value) { return value ? "true" : "false"; }

// A missing version becomes the empty text, so log lines and messages can be put together without
// testing for null.
std::string VersionText(const std::shared_ptr<Version>& version) {
    return version ? version->ToString() : "";
}

// The plain and the critical type count as one kind, which is why adding or removing either clears
// both from the list.
bool IsApplicationKind(const AvailableUpdate& update) {
    const auto type = update.Type();
    return type == AvailableUpdateType::ApplicationUpdate ||
           type == AvailableUpdateType::ApplicationUpdateCritical;
}

bool IsDriverKind(const AvailableUpdate& update) {
    return update.Type() == AvailableUpdateType::DriverUpdate;
}

// The entries to store: each referenced record copied without its operating systems and core
// configurations, so a stored list never reaches into a catalogue.
UpdateList StorableCopies(const UpdateList& updates) {
    UpdateList copies;
    copies.reserve(updates.size());
    for (const auto& update : updates) {
        if (!update) continue;
        auto copy = std::make_shared<AvailableUpdate>();
        copy->TypeInt = update->TypeInt;
        if (const auto& driver = update->DriverData) {
            // The two absent arguments at the end are the links. They are plain pointers into a
            // catalogue that the copy does not own, so a copy that kept them would depend on that
            // catalogue staying alive.
            copy->DriverData = Driver::initWithDriverId(
                driver->DriverId, driver->Name, driver->Is64BitDriver, driver->IsEnabled,
                driver->DriverArchive, driver->DriverArchiveName, driver->ReleaseNoteDocument,
                driver->ReleaseNoteDocumentName, driver->VersionData(), std::nullopt, std::nullopt);
        }
        if (const auto& application = update->ApplicationUpdateData) {
            copy->ApplicationUpdateData = ApplicationUpdate::initWithApplicationUpdateId(
                application->ApplicationUpdateId, application->ProductVersionType(), application->IsEnabled,
                application->IsCritical, application->CriticalMessage, application->URLApplicationUpdate,
                application->VersionData(), application->ReleaseNoteDocument,
                application->ReleaseNoteDocumentName, std::nullopt);
            // The factory takes the type as an enumeration; writing the raw integer afterwards
            // makes the copy's number equal to the source's whatever that conversion did.
            copy->ApplicationUpdateData->ProductVersionTypeInt = application->ProductVersionTypeInt;
        }
        if (const auto& info = update->ApplicationUpdateInfoData) {
            copy->ApplicationUpdateInfoData = ApplicationUpdateInfo::initWithApplicationUpdateId(
                info->ApplicationUpdateId, info->ProductVersionType(), info->IsEnabled, info->IsCritical,
                info->CriticalMessage, info->URLApplicationUpdate, info->VersionData(),
                info->ReleaseNoteDocument, info->ReleaseNoteDocumentName, std::nullopt);
            copy->ApplicationUpdateInfoData->ProductVersionTypeInt = info->ProductVersionTypeInt;
        }
        copies.push_back(std::move(copy));
    }
    return copies;
}

// "[\n", the entries' one-line JSON texts joined by ", \n", "\n]".
std::string Encode(const UpdateList& updates) {
    return platform::record::ListToJsonText(StorableCopies(updates), false);
}

// Points the drivers and application updates of stored entries at the records the running system's
// catalogue offers now, or drops them when it offers none with the same id.
void Relink(UpdateList& updates, const std::shared_ptr<OS>& system) {
    // Entries stay in the list even when their record is dropped. A stored driver with id 7 that
    // the system no longer offers comes back as a driver entry with null DriverData, so users of a
    // decoded list must test the data pointers before reading them.
    for (auto& update : updates) {
        if (update->DriverData) {
            // The id is saved first because the next line may release the decoded record. Clearing
            // before the search makes null the result for a missing system, a missing list and an
            // unmatched id alike.
            const std::int64_t id = update->DriverData->DriverId;
            update->DriverData = nullptr;
            if (system && system->Drivers) {
                for (Driver* driver : *system->Drivers) {
                    if (driver != nullptr && driver->DriverId == id) {
                        // The catalogue's list holds non-owning pointers, so HoldLinked gets the
                        // system together with the raw pointer to make the shared pointer the
                        // entry stores.
                        update->DriverData = HoldLinked(system, driver);
                        break;
                    }
                }
            }
        }
        if (update->ApplicationUpdateData) {
            const std::int64_t id = update->ApplicationUpdateData->ApplicationUpdateId;
            update->ApplicationUpdateData = nullptr;
            if (system && system->ApplicationUpdates) {
                for (ApplicationUpdate* application : *system->ApplicationUpdates) {
                    if (application != nullptr && application->ApplicationUpdateId == id) {
                        update->ApplicationUpdateData = HoldLinked(system, application);
                        break;
                    }
                }
            }
        }
    }
}

UpdateList Decode(const std::optional<std::string>& text, const std::shared_ptr<OS>& system) {
    if (!text) return {};
    auto updates = AvailableUpdate::ListFromJsonText(text);
    Relink(updates, system);
    return updates;
}

std::shared_ptr<OS> CurrentSystem(const std::shared_ptr<AvailableUpdateServices>& services) {
    return services ? services->CurrentOperatingSystem() : nullptr;
}

// Without a service client the announcement is the one of the built-in default settings: a banner.
DisplayUpdatesNotificationsOptions AnnouncementOption(
    const std::shared_ptr<AvailableUpdateServices>& services) {
    return services ? services->DisplayUpdatesNotificationsOption()
                    : DisplayUpdatesNotificationsOptions(DisplayUpdatesNotificationsOptions::DisplayToolTip);
}

// Changes the stored list in one step under the GlobalInfo lock. The current system is asked before
// the lock is taken: the service client must never be called with the lock held.
void ModifyList(GlobalInfo& info, const std::function<void(UpdateList&)>& change) {
    const auto system = CurrentSystem(info.UpdateServices());
    info.ModifyAvailableUpdatesText(
        [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
            // Decoding relinks, so the list written back carries the catalogue's present data for
            // entries that still match, and entries that no longer match are stored without their
            // record.
            auto updates = Decode(stored, system);
            // The change runs with the lock held, so it must work on the given list only and not
            // call the service client.
            change(updates);
            return Encode(updates);
        });
}

// The default critical message: "<Main><MainPart>" with the product name and the version.
std::string DefaultCriticalMessage(const Message& message, const std::string& productName,
                                   const std::string& version) {
    // Both parts are joined before formatting, so placeholders in either one draw on the same two
    // values, the product name first and the version second.
    return Message::Format(message.Main + message.MainPart, {productName, version});
}

// Whether a listed application update is newer than, or as new as, `version`; logs each one.
std::pair<bool, bool> CompareWithListedApplicationUpdates(
    ModelLog::Scope& scope, const std::vector<std::shared_ptr<AvailableUpdate>>& listedUpdates,
    const std::shared_ptr<Version>& version) {
    scope.Debug("Current Available App Update list:");
    bool foundGreater = false;
    bool foundEqual = false;
    for (const auto& listed : listedUpdates) {
        // Entries that carry only ApplicationUpdateInfoData, or whose record Relink dropped, are
        // passed over and do not count as listed versions.
        if (!IsApplicationKind(*listed) || !listed->ApplicationUpdateData) continue;
        const auto listedVersion = listed->ApplicationUpdateData->VersionData();
        scope.Debug("item: available applicationUpdate version = " + VersionText(listedVersion));
        // With 2.0 listed, version 1.9 sets foundGreater, 2.0 sets foundEqual and 2.1 sets
        // neither. The loop runs to the end so that each entry considered is logged.
        foundGreater = foundGreater || Version::IsGreater(listedVersion, version);
        foundEqual = foundEqual || Version::IsVersionsEqual(listedVersion, version);
    }
    scope.Debug("isfoundGreater = " + std::string(BoolText(foundGreater)) +
                ", isfoundEquals = " + std::string(BoolText(foundEqual)));
    return {foundGreater, foundEqual};
}

}  // namespace

// The list is decoded anew on each call, so adding to or erasing from the result changes nothing
// stored until it is handed to SetAvailableUpdates. Without stored text the service client is not
// asked.
std::vector<std::shared_ptr<AvailableUpdate>> GlobalInfo::AvailableUpdates() const {
    const auto text = AvailableUpdatesText();
    if (!text) return {};
    return Decode(text, CurrentSystem(UpdateServices()));
}

void GlobalInfo::SetAvailableUpdates(
    const std::optional<std::vector<std::shared_ptr<AvailableUpdate>>>& updates) {
    SetAvailableUpdatesText(updates ? Encode(*updates) : std::string());
}

// The other overloads build an entry and end here. The entries it replaces are erased and the new
// one is appended in the same locked change, so an add leaves one application entry, or one driver
// entry of that name. Versions are not compared here; the overloads do that before they call.
void GlobalInfo::AddAvailableUpdate(const std::shared_ptr<AvailableUpdate>& update, bool /*flag*/) {
    ModelLog::Scope scope("GlobalInfo AddAvailableUpdate(update)");
    if (!update) return;
    scope.Debug("update.Type = " + update->Type().ToString());
    // The data must match the type: a driver entry without DriverData, or an application entry
    // with neither form of data, is refused, and the list and the menu stay as they were.
    const bool isDriver = IsDriverKind(*update) && update->DriverData;
    const bool isApplication =
        IsApplicationKind(*update) && (update->ApplicationUpdateData || update->ApplicationUpdateInfoData);
    if (!isDriver && !isApplication) {
        scope.Warn("Update is not added");
        return;
    }
    ModifyList(*this, [&](UpdateList& updates) {
        std::erase_if(updates, [&](const std::shared_ptr<AvailableUpdate>& listed) {
            // Adding driver A erases the earlier A and driver entries left without a record, and
            // keeps driver B and the application entries. Names are optional texts, so two drivers
            // without a name match each other.
            if (isDriver) {
                return IsDriverKind(*listed) &&
                       (!listed->DriverData || listed->DriverData->Name == update->DriverData->Name);
            }
            return IsApplicationKind(*listed);
        });
        updates.push_back(update);
    });
    RefreshNotifyMenu();
}

void GlobalInfo::AddAvailableUpdate(const std::shared_ptr<Driver>& driver) {
    ModelLog::Scope scope("GlobalInfo AddAvailableUpdate(driver)");
    if (!driver) return;
    const std::string name = driver->Name.value_or("");
    const auto version = driver->VersionData();
    scope.Debug("driver name = " + name + ", version = " + VersionText(version));
    scope.Debug("Current Available Drivers Update list:");
    bool found = false;
    for (const auto& listed : AvailableUpdates()) {
        if (!IsDriverKind(*listed) || !listed->DriverData) continue;
        const auto listedVersion = listed->DriverData->VersionData();
        scope.Debug("item: driver name = " + listed->DriverData->Name.value_or("") +
                    ", version = " + VersionText(listedVersion));
        // With driver A 2.0 listed, an offered A 1.9 or 2.0 is found and 2.1 is not. A driver of
        // another name does not block the add.
        if (listed->DriverData->Name == driver->Name && Version::IsGreaterOrEqual(listedVersion, version))
            found = true;
    }
    scope.Debug(std::string("isfound = ").append(BoolText(found)));
    // Leaving here also skips the announcement, so a driver already listed is not announced again.
    if (found) return;
    scope.Debug("Add driver to AvailableUpdates");
    auto entry = AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate, driver, nullptr, nullptr);
    AddAvailableUpdate(entry);

    const auto services = UpdateServices();
    const auto option = AnnouncementOption(services);
    scope.Debug("DisplayUpdatesNotificationsOption = " + option.ToString());
    if (option == DisplayUpdatesNotificationsOptions::DisplayToolTip) {
        scope.Debug("Show tooltip DriverUpdateDetected");
        const auto& message = Language::Instance().GetMessage(MessageType::DriverUpdateDetected);
        ShowToolTipMessage(Message::Format(message.Main, {name, VersionText(version)}));
    } else if (option == DisplayUpdatesNotificationsOptions::DisplayMessageBox) {
        scope.Debug("Call DownloadDriverPackageViaNotification");
        if (services) services->DownloadDriverPackageViaNotification(entry, false);
    }
}

void GlobalInfo::AddAvailableUpdate(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                                    bool isManually, bool isSilent) {
    ModelLog::Scope scope("GlobalInfo AddAvailableUpdate(applicationUpdate)");
    if (!applicationUpdate) return;
    auto update = applicationUpdate;
    const auto version = update->VersionData();
    const std::string versionText = VersionText(version);
    scope.Debug("applicationUpdate version = " + versionText + ", isManually = " +
                std::string(BoolText(isManually)) + ", isSilent = " + std::string(BoolText(isSilent)));
    const auto [foundGreater, foundEqual] =
        CompareWithListedApplicationUpdates(scope, AvailableUpdates(), version);
    const auto services = UpdateServices();
    const auto option = AnnouncementOption(services);
    scope.Debug("DisplayUpdatesNotificationsOption = " + option.ToString());
    // Tooltips depend on the display option and isSilent only; isManually matters for the download
    // call at the end.
    const bool announce = !isSilent && option == DisplayUpdatesNotificationsOptions::DisplayToolTip;

    if (!foundGreater && !foundEqual) {
        std::shared_ptr<AvailableUpdate> entry;
        if (!update->IsCritical) {
            entry = AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, nullptr, update,
                                                  nullptr);
            if (announce) {
                scope.Debug("Show tooltip SoftwareVersionDetected");
                const auto& message = Language::Instance().GetMessage(MessageType::SoftwareVersionDetected);
                ShowToolTipMessage(Message::Format(message.Main, {versionText}));
            }
        } else {
            scope.Debug("applicationUpdate is Critical");
            const auto& message = Language::Instance().GetMessage(MessageType::CriticalMessageDefault);
            const std::string productName = ProductName().value_or("");
            // Remembered here because the copy made below has a message, and the tooltips still
            // need to know where the text came from.
            const bool useDefault = GlobalDefinitions::IsNullOrEmpty(update->CriticalMessage);
            if (useDefault) {
                scope.Debug("Use CriticalMessageDefault");
                // A copy carries the default text: the service's record may be read by other threads.
                update = ApplicationUpdate::initWithApplicationUpdateId(
                    update->ApplicationUpdateId, update->ProductVersionType(), update->IsEnabled,
                    update->IsCritical, DefaultCriticalMessage(message, productName, versionText),
                    update->URLApplicationUpdate, version, update->ReleaseNoteDocument,
                    update->ReleaseNoteDocumentName, std::nullopt);
                // The factory received these two as an enumeration and a Version, so the raw
                // number and the version text are set again from the source record to keep them
                // exact.
                update->ProductVersionTypeInt = applicationUpdate->ProductVersionTypeInt;
                update->VersionString = applicationUpdate->VersionString;
            }
            entry = AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdateCritical, nullptr,
                                                  update, nullptr);
            if (announce) {
                const std::string criticalMessage = update->CriticalMessage.value_or("");
                scope.Debug("Show tooltip - " + criticalMessage);
                if (useDefault) {
                    // The default text appears as two tooltips, its two halves, while the stored
                    // message has them joined. Only the second half is formatted.
                    ShowToolTipMessage(message.Main);
                    ShowToolTipMessage(Message::Format(message.MainPart, {productName, versionText}));
                } else {
                    // A custom message gives one tooltip per sentence, and pieces that differ from
                    // the last get back the full stop the split took away: "Save your work. Then
                    // restart." shows "Save your work." and "Then restart.".
                    const auto pieces = String::Split(criticalMessage, std::string(". "));
                    for (const auto& piece : pieces)
                        ShowToolTipMessage(piece == pieces.back() ? piece : piece + ".");
                }
            }
        }
        AddAvailableUpdate(entry);
    }

    // An equal listed version does not stop the call. With 3.1 listed, an offered 3.1 is not added
    // again but can still start it, 3.0 gets neither, and 3.2 is added and can start it. A manual
    // request counts under any display option, and isSilent suppresses the call in all cases.
    if (!foundGreater && !isSilent &&
        (option == DisplayUpdatesNotificationsOptions::DisplayMessageBox || isManually)) {
        scope.Debug("Call NewVersionDownloadThread");
        if (services) services->NewVersionDownloadThread(update, nullptr, isManually);
    }
}

// This variant shows no tooltip. The display option is only logged, and the download call depends
// on neither it nor isManuallyFlag, which is just passed on.
void GlobalInfo::AddAvailableUpdate(const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                                    bool isManuallyFlag, bool isSilentFlag) {
    ModelLog::Scope scope("GlobalInfo AddAvailableUpdate(applicationUpdateInfo)");
    if (!applicationUpdateInfo) return;
    auto info = applicationUpdateInfo;
    const auto version = Version::initWithVersion(info->VersionString);
    const std::string versionText = VersionText(version);
    scope.Debug("applicationUpdateInfo version = " + versionText +
                ", isManually = " + std::string(BoolText(isManuallyFlag)) +
                ", isSilent = " + std::string(BoolText(isSilentFlag)));
    const auto [foundGreater, foundEqual] =
        CompareWithListedApplicationUpdates(scope, AvailableUpdates(), version);
    const auto services = UpdateServices();
    scope.Debug("DisplayUpdatesNotificationsOption = " + AnnouncementOption(services).ToString());

    if (!foundGreater && !foundEqual) {
        if (info->IsCritical) {
            scope.Debug("applicationUpdate is Critical");
            if (GlobalDefinitions::IsNullOrEmpty(info->CriticalMessage)) {
                scope.Debug("Use CriticalMessageDefault");
                const auto& message = Language::Instance().GetMessage(MessageType::CriticalMessageDefault);
                // A copy carries the default text: the caller's record may be read by other threads.
                auto copy = std::make_shared<ApplicationUpdateInfo>(*info);
                // The whole record was copied, so its version text and raw type need no repair,
                // but the links into the catalogue came along and are cleared.
                copy->OperatingSystems = std::nullopt;
                copy->CriticalMessage =
                    DefaultCriticalMessage(message, ProductName().value_or(""), versionText);
                info = std::move(copy);
            }
        }
        const auto type = info->IsCritical ? AvailableUpdateType::ApplicationUpdateCritical
                                           : AvailableUpdateType::ApplicationUpdate;
        AddAvailableUpdate(AvailableUpdate::initWithType(type, nullptr, nullptr, info));
    }

    // As for application updates, an equal listed version does not stop the call; only a greater
    // listed one or isSilentFlag does.
    if (!foundGreater && !isSilentFlag) {
        scope.Debug("Call NewVersionDownloadThread");
        if (services) services->NewVersionDownloadThread(nullptr, info, isManuallyFlag);
    }
}

// Matching goes by kind and, for drivers, by name; version and id are not looked at, so removing
// driver A 1.0 also removes a listed A 2.0.
void GlobalInfo::RemoveAvailableUpdate(const std::shared_ptr<AvailableUpdate>& update) {
    ModelLog::Scope scope("GlobalInfo RemoveAvailableUpdate()");
    if (!update) return;
    scope.Debug("availableUpdate.Type = " + update->Type().ToString());
    if (IsApplicationKind(*update)) {
        ModifyList(*this, [](UpdateList& updates) {
            std::erase_if(updates, [](const std::shared_ptr<AvailableUpdate>& listed) {
                return IsApplicationKind(*listed);
            });
        });
    } else if (IsDriverKind(*update)) {
        if (update->DriverData) {
            const auto name = update->DriverData->Name;
            ModifyList(*this, [&](UpdateList& updates) {
                std::erase_if(updates, [&](const std::shared_ptr<AvailableUpdate>& listed) {
                    return IsDriverKind(*listed) && (!listed->DriverData || listed->DriverData->Name == name);
                });
            });
        } else {
            // Without a record there is no name to match, so the list is kept; the menu is still
            // refreshed.
            scope.Warn("availableUpdate.Driver is null");
        }
    }
    RefreshNotifyMenu();
}

void GlobalInfo::ClearApplicationUpdateInfo() {
    ModelLog::Scope scope("GlobalInfo ClearApplicationUpdateInfo()");
    // The stored entries are taken as they are, without asking the service client: nothing else of
    // them changes.
    ModifyAvailableUpdatesText([](const std::optional<std::string>& stored) -> std::optional<std::string> {
        // Absent text stays absent instead of turning into an encoded empty list.
        if (!stored) return std::nullopt;
        // Relink is not used here, since it would drop the records of entries the current
        // catalogue does not offer.
        auto updates = AvailableUpdate::ListFromJsonText(stored);
        // The entire entry goes when it has an info part, whatever else it carries.
        std::erase_if(updates, [](const std::shared_ptr<AvailableUpdate>& listed) {
            return listed->ApplicationUpdateInfoData != nullptr;
        });
        return Encode(updates);
    });
}
