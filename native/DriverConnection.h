#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/kernel/UserCallDeadline.h"
#include "platform/kernel/UserClientTransport.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"

// The application's side of the driver protocol: how an operation finds the driver instance that
// serves a headset (named by its entry path, the registry path of its USB device), talks to it over
// a fresh connection and closes it again. No connection outlives one operation.
class DriverConnection {
  public:
    using IOReturn = platform::kernel::IOReturn;
    using UserConnection = platform::kernel::UserConnection;
    using ServiceObject = platform::kernel::ServiceObject;

    // The way to the driver instances, set once by the application (tests: an in-process transport
    // over a simulated bus). Without one, every lookup fails.
    static void SetTransport(std::shared_ptr<platform::kernel::UserClientTransport> transport);
    static std::shared_ptr<platform::kernel::UserClientTransport> Transport();

    // Selector wrappers, one call each.
    static IOReturn MyOpenUserClient(UserConnection& connection);
    static IOReturn MyCloseUserClient(UserConnection& connection);
    static IOReturn MyStructureIStructureO(UserConnection& connection, const zyr::MySampleStruct& in,
                                           zyr::MySampleStruct* out);

    // The answer of one request: `call` is the mapping's or the call's error (0 when both worked),
    // `status` the request's status.
    struct Answer {
        IOReturn call = 0;
        std::uint16_t status = 0;
        bool Succeeded() const { return call == 0 && status == 0; }
    };
    // One request: maps the block (which must be exactly 6044 bytes), lets `fill` write into it,
    // sends the record and lets `read` look at the block when the call worked.
    static Answer Request(UserConnection& connection, std::uint16_t code,
                          const std::function<void(zyr::ClientSharedBlock&)>& fill = {},
                          const std::function<void(const zyr::ClientSharedBlock&)>& read = {});

    // Whether the instance behind `connection` holds `entryPath` (cut to 2999 bytes, as the block
    // holds it, so a longer path never matches).
    static bool IsEntryPathEquals(UserConnection& connection, std::string_view entryPath);

    // The published driver instances.
    static IOReturn LookUp(std::vector<ServiceObject>* services);
    // The same as a check of the host, given up on when the host has not answered within a few seconds
    // (what a headset's arrival asks: a host that does not answer holds no arrival for longer).
    static IOReturn CheckLookUp(std::vector<ServiceObject>* services);
    // Whether the driver instances can be reached at all, asked now with one look-up of a check: the
    // driver host may not run, may keep this user out or may not answer. Reachable while no transport
    // is set. `services`, when given, takes the instances that look-up found (none unless reachable).
    static platform::kernel::HostReachability CheckHost(std::vector<ServiceObject>* services = nullptr);
    // Whether an instance among `services` (what a check found) serves the headset at `entryPath`, walked
    // as the check was made: each call waits as long as the check's did, and gives up at the program's
    // end. A walk that did not reach the host (it held an answer, turned this client away, or ended the
    // connection) says nothing of the headset's driver.
    // An instance at the headset's path that another application has open serves it (InUse): busy is not
    // missing. One the host keeps for another application's update (HeldElsewhere) serves it too, for that
    // application.
    enum class Served { Yes, No, HostUnreached, HeldElsewhere, InUse };
    static Served CheckServes(const std::vector<ServiceObject>& services, std::string_view entryPath);

    // Why a walk found its headset's instance and could not use it.
    enum class Refusal {
        None,
        Busy,           // another client kept it open for longer than any of its requests may take
        HeldElsewhere,  // the host keeps the headset for another application's update
    };
    // How long a walk waits for another client to close the headset's instance: as long as one request
    // of that client may take. A second caller of this application skips an instance its first holds.
    static constexpr platform::Duration kOtherClientWait = platform::kernel::kLongestUserCall;
    // Sets how long walks on this thread wait for another client to close a headset's instance, at most
    // kOtherClientWait (a thread that holds what other headsets' events need waits less), and returns what
    // it was.
    static platform::Duration SetOthersWaitOnThisThread(platform::Duration longest);

    // Holds the headset's USB port (the port of `entryPath`) for this application's update; see
    // UserClientTransport::HoldPort. NotHeld, and none, for a path that names no port.
    static std::unique_ptr<platform::kernel::PortHold> HoldForUpdate(std::string_view entryPath,
                                                                     platform::kernel::HoldAnswer* answer);

    // How a walk opens, closes and reports: the DFU loader's logged form, or the PS-key client's
    // silent one. `prefix` begins the walk's own lines ("DFULoader StartVerifyingFunc(): ").
    struct WalkStyle {
        bool logged = false;
        std::string prefix;
        bool logServiceFound = false;  // "service found" for every service
    };
    static WalkStyle Silent() { return {}; }
    static WalkStyle Logged(std::string prefix, bool logServiceFound = false) {
        return {true, std::move(prefix), logServiceFound};
    }

    // The instance walk over `services`: the driver instance attached to the headset at `entryPath`
    // is found by its registry path (the one that served the path last is tried first) and opened
    // alone, with a fresh connection; the path check (request 3) confirms it, `operation` runs, and
    // the connection is closed. No other headset's instance is opened, and the walk ends at the
    // match (what `operation` answers is not needed any more), or as soon as the host cannot be
    // reached. Answers 1 when an instance matched, else 0.
    // With `hostUnreachable` given, a walk that matched nothing looks the instances up once more and
    // goes on over those the first look-up did not name (all of them when another host serves now):
    // the host may have been restarted since, numbering its instances afresh. `hostUnreachable` then
    // says whether the host is to blame: it could not be reached (it went away, turned this client
    // away at the open or did not answer), or another host serves now that does not serve the
    // headset; or, after a match, whether the host went away or stopped answering during `operation`.
    // A headset that left while the host stayed is not the host's doing.
    // An instance of the headset that another client has open is waited for (kOtherClientWait); one the
    // host keeps for another application's update is not. `refused`, when given, says why such an instance
    // went unused.
    static int Walk(const std::vector<ServiceObject>& services, std::string_view entryPath,
                    const WalkStyle& style, const std::function<bool(UserConnection&)>& operation,
                    bool* hostUnreachable = nullptr, Refusal* refused = nullptr);
    // Whether `service` is attached to the USB device at `entryPath`, by its registry path.
    static bool ServesEntryPath(const ServiceObject& service, std::string_view entryPath);
    // Forgets which instance served which path (a new transport, a new registry).
    static void ForgetInstances();

    // The DFU loader's logged open and close.
    static IOReturn MyUserClientOpenExample(const ServiceObject& service,
                                            std::unique_ptr<UserConnection>* connection);
    static void MyUserClientCloseExample(UserConnection& connection);
};
