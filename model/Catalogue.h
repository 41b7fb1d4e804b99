#pragma once

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "model/Adk.h"
#include "model/AdkVersionInterval.h"
#include "model/ApplicationSettings.h"
#include "model/ApplicationUpdate.h"
#include "model/CoreConfiguration.h"
#include "model/DFUHelpDocumentChinese.h"
#include "model/DeviceModel.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionChinese.h"
#include "model/DeviceSettings.h"
#include "model/Driver.h"
#include "model/ExternalFlashFirmware.h"
#include "model/Firmware.h"
#include "model/OS.h"
#include "model/TalvoButton.h"
#include "model/TalvoButtonChinese.h"

// The records of one read of the service, as mapped from the answers, not yet linked. Named as the
// service client's lists.
struct CatalogueLists {
    std::vector<std::shared_ptr<Adk>> adksDto;
    std::vector<std::shared_ptr<AdkVersionInterval>> adkVersionIntervalsDto;
    std::vector<std::shared_ptr<ApplicationSettings>> applicationSettingsDto;
    std::vector<std::shared_ptr<ApplicationUpdate>> applicationUpdatesDto;
    std::vector<std::shared_ptr<CoreConfiguration>> coreConfigurationsDto;
    std::vector<std::shared_ptr<DeviceModel>> deviceModelsDto;
    std::vector<std::shared_ptr<DeviceSettings>> deviceSettingsDto;
    std::vector<std::shared_ptr<Driver>> driversDto;
    std::vector<std::shared_ptr<Firmware>> firmwaresDto;
    std::vector<std::shared_ptr<OS>> operatingSystemsDto;
    std::vector<std::shared_ptr<TalvoButton>> talvoButtonsDto;
    std::vector<std::shared_ptr<TalvoButtonChinese>> talvoButtonChineseDto;
    std::vector<std::shared_ptr<DeviceOption>> deviceOptionsDto;
    std::vector<std::shared_ptr<DeviceOptionChinese>> deviceOptionChineseDto;
    std::vector<std::shared_ptr<DFUHelpDocumentChinese>> dFUHelpDocumentChineseDto;
    std::vector<std::shared_ptr<ExternalFlashFirmware>> externalFlashFirmwareDto;
};

// One snapshot of the catalogue: it owns every record of one read, and the links between its records
// (which form cycles) are plain pointers inside it. Whatever is held from outside is a shared pointer
// that aliases the snapshot (Share, HoldLinked), so the snapshot lives exactly as long as anything
// holds one of its records. Writing a record as JSON never follows a link.
//
// The service client maps each answer into CatalogueLists, calls Link once per successful read, and
// publishes the result through a PublishedCatalogue; readers take Current() and keep it for as long as
// they walk the graph.
class Catalogue : public std::enable_shared_from_this<Catalogue> {
  public:
    // Takes the records of one read and fills every linked field of them. First each kind keeps one
    // record per id, the first delivered: later copies are dropped (logged once per id), so every link
    // and lookup by an id reaches the same record, the one a first match finds. Then a list
    // field receives, in the other list's order, each record whose id its id list names (an absent id
    // list counts as empty; duplicate ids count once; unknown ids are ignored) or whose back-reference
    // names it; a single link (AdkVersionInterval) receives the first match and stays as it was
    // without one. An OS receives the application settings that its ApplicationsSettingsIds name and
    // those whose OperatingSystemsIds name it. Linear in the number of records and ids. The owner records
    // must be this read's own: linking writes their fields.
    static std::shared_ptr<Catalogue> Link(CatalogueLists lists);
    // Takes records whose links the caller sets itself (a built-in default set and its system):
    // the snapshot owns them all the same.
    static std::shared_ptr<Catalogue> Unlinked(CatalogueLists lists);
    // A snapshot without records, as before the first read.
    static std::shared_ptr<Catalogue> Empty() { return Unlinked(CatalogueLists()); }

    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // The records of one kind in the service's order; valid while the snapshot lives.
    template <typename T>
    const std::vector<T*>& Records() const {
        return std::get<std::vector<T*>>(views_);
    }
    // A pointer to one of this snapshot's records that keeps the snapshot alive; null for null.
    template <typename T>
    std::shared_ptr<T> Share(T* record) const {
        return record ? std::shared_ptr<T>(shared_from_this(), record) : nullptr;
    }
    template <typename T>
    std::vector<std::shared_ptr<T>> ShareAll() const {
        std::vector<std::shared_ptr<T>> shared;
        shared.reserve(Records<T>().size());
        for (T* record : Records<T>())
            shared.push_back(Share(record));
        return shared;
    }

    // The working collections of the service client.
    std::vector<std::shared_ptr<DeviceModel>> DeviceModels() const { return ShareAll<DeviceModel>(); }
    std::vector<std::shared_ptr<OS>> OSVersions() const { return ShareAll<OS>(); }

  private:
    Catalogue() = default;
    void MakeViews();
    void LinkAll();

    CatalogueLists lists_;
    std::tuple<std::vector<Adk*>, std::vector<AdkVersionInterval*>, std::vector<ApplicationSettings*>,
               std::vector<ApplicationUpdate*>, std::vector<CoreConfiguration*>, std::vector<DeviceModel*>,
               std::vector<DeviceSettings*>, std::vector<Driver*>, std::vector<Firmware*>, std::vector<OS*>,
               std::vector<TalvoButton*>, std::vector<TalvoButtonChinese*>, std::vector<DeviceOption*>,
               std::vector<DeviceOptionChinese*>, std::vector<DFUHelpDocumentChinese*>,
               std::vector<ExternalFlashFirmware*>>
        views_;
};

// A shared pointer to a record reached through a link of `anchor`'s record (both of one snapshot)
// that keeps the snapshot alive, as `anchor` does; null for null.
template <typename T, typename A>
std::shared_ptr<T> HoldLinked(const std::shared_ptr<A>& anchor, T* linked) {
    return linked ? std::shared_ptr<T>(anchor, linked) : nullptr;
}

// The snapshot readers see now; a relink replaces it in one step, and readers that took the old one
// keep it until they let go.
class PublishedCatalogue {
  public:
    PublishedCatalogue() : current_(Catalogue::Empty()) {}
    std::shared_ptr<Catalogue> Current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void Publish(std::shared_ptr<Catalogue> catalogue) {
        if (!catalogue) catalogue = Catalogue::Empty();
        std::lock_guard lock(mutex_);
        current_.swap(catalogue);
        // The old snapshot, now in `catalogue`, is released after the lock.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<Catalogue> current_;
};
