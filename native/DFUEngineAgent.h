#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The thread one update step runs on. It marks itself cancelled when its step went as planned, and
// finished when it is about to end.
class AgentThread {
  public:
    bool isCancelled() const { return cancelled_.load(); }
    void cancel() { cancelled_.store(true); }
    bool isFinished() const { return finished_.load(); }

  private:
    friend class DFUEngineAgent;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
};

// Starts the steps of a firmware update, each on a thread of its own, and returns at once. A step's
// outcome reaches the rest of the application only as "UpgradeStatusNotification".
//
// The DFU steps are defined in DFUEngineAgent.cpp, the external-flash steps (…EF, GetHidEfPath and
// their thread bodies) in DFUEngineAgentEF.cpp. A start operation stores its arguments in the
// properties and calls StartThread(step, Arguments(), body).
//
// Each thread works on the arguments it was started with, so the agent may go away while a step
// runs; the agent's copy of an image is dropped once the step that used it has ended.
class DFUEngineAgent {
  public:
    using Bytes = std::vector<std::uint8_t>;
    using SharedBytes = std::shared_ptr<const Bytes>;

    DFUEngineAgent();

    // DFU steps.
    void StartReconfiguring(const std::string& entryPath, bool is2StepProcess);
    // Copies `dfuFileLen` bytes of the DFU image and `eraseFileLen` bytes of the erase image (never
    // more than the spans hold).
    void StartDownloading(const std::string& entryPath, std::span<const std::uint8_t> dfuFile,
                          std::size_t dfuFileLen, std::span<const std::uint8_t> eraseFile,
                          std::size_t eraseFileLen, bool is2StepProcess);
    void StartVerifying(const std::string& entryPath);

    // External-flash steps (DFUEngineAgentEF.cpp).
    void StartReconfiguringEF(const std::string& entryPath, std::uint16_t vendor_id,
                              std::uint16_t product_id);
    void StartDownloadingEF(const std::string& entryPath, std::span<const std::uint8_t> efFile,
                            std::size_t efFileLen, std::uint16_t vendor_id, std::uint16_t product_id);
    void StartVerifyingEF(const std::string& entryPath, std::uint16_t vendor_id, std::uint16_t product_id);

    // Whether a driver instance serves the headset at `entryPath`.
    bool IsDeviceConnected(const std::string& entryPath);
    // The path of the headset's external-flash HID interface (DFUEngineAgentEF.cpp).
    std::optional<std::string> GetHidEfPath(const std::string& entryPath, std::uint16_t vendor_id,
                                            std::uint16_t product_id);

    // The process-wide abort flag; the steps do not read it, the device model does.
    static void SetIsAbortUpdate(bool abort);
    static bool GetIsAbortUpdate();
    // The program's end: no step starts from now on; waits at most `realTimeout` for those under way
    // (they stop writing once the end is asked for). True when none runs.
    static bool StopSteps(std::chrono::milliseconds realTimeout);

    // Properties.
    bool _is2StepProcess() const;
    void set_is2StepProcess(bool value);
    std::uint16_t _vendor_id() const;
    void set_vendor_id(std::uint16_t value);
    std::uint16_t _product_id() const;
    void set_product_id(std::uint16_t value);
    SharedBytes _dfuFile() const;  // nullptr once the step that used it has ended
    void set_dfuFile(SharedBytes value);
    std::size_t _dfuFileLen() const;
    void set_dfuFileLen(std::size_t value);
    SharedBytes _eraseFile() const;
    void set_eraseFile(SharedBytes value);
    std::size_t _eraseFileLen() const;
    void set_eraseFileLen(std::size_t value);
    SharedBytes _efFile() const;
    void set_efFile(SharedBytes value);
    std::size_t _efFileLen() const;
    void set_efFileLen(std::size_t value);
    std::string _entryPath() const;
    void set_entryPath(const std::string& value);

    // The thread last started for each step; nullptr before the first start.
    std::shared_ptr<AgentThread> DFUEngineReconfiguringThread() const;
    std::shared_ptr<AgentThread> DFUEngineDownloadingThread() const;
    std::shared_ptr<AgentThread> DFUEngineVerifyingThread() const;
    std::shared_ptr<AgentThread> DFUEngineReconfiguringEFThread() const;
    std::shared_ptr<AgentThread> DFUEngineDownloadingEFThread() const;
    std::shared_ptr<AgentThread> DFUEngineVerifyingEFThread() const;

  private:
    enum Step { kReconfiguring, kDownloading, kVerifying, kReconfiguringEF, kDownloadingEF, kVerifyingEF };

    // What a step's thread works with: the properties as they were when it started.
    struct StepArguments {
        std::string entryPath;
        bool is2StepProcess = false;
        std::uint16_t vendor_id = 0;
        std::uint16_t product_id = 0;
        SharedBytes dfuFile;
        SharedBytes eraseFile;
        SharedBytes efFile;
    };

    struct Properties {
        mutable std::mutex mutex;
        bool is2StepProcess = false;
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        SharedBytes dfuFile;
        std::size_t dfuFileLen = 0;
        SharedBytes eraseFile;
        std::size_t eraseFileLen = 0;
        SharedBytes efFile;
        std::size_t efFileLen = 0;
        std::string entryPath;
        std::array<std::shared_ptr<AgentThread>, 6> threads;
    };

    using ThreadBody = void (*)(AgentThread& thread, const StepArguments& arguments);

    // The properties as a step's arguments.
    StepArguments Arguments() const;
    // Starts `body` with `arguments` on a new detached thread, which becomes the step's thread. When
    // the body has returned, the thread drops the agent's copies of the images it was given.
    void StartThread(Step step, StepArguments arguments, ThreadBody body);
    static SharedBytes CopyOf(std::span<const std::uint8_t> bytes, std::size_t length);

    static void StartReconfiguringThread(AgentThread& thread, const StepArguments& arguments);
    static void StartDownloadingThread(AgentThread& thread, const StepArguments& arguments);
    static void StartVerifyingThread(AgentThread& thread, const StepArguments& arguments);
    // DFUEngineAgentEF.cpp.
    static void StartReconfiguringEFThread(AgentThread& thread, const StepArguments& arguments);
    static void StartDownloadingEFThread(AgentThread& thread, const StepArguments& arguments);
    static void StartVerifyingEFThread(AgentThread& thread, const StepArguments& arguments);

    std::shared_ptr<Properties> properties_;
};
