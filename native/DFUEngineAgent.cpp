/*
 * Runs the steps of a firmware update in the background. A start method writes its arguments into
 * the mutex-guarded properties, takes a snapshot with Arguments() and gives it with a step body to
 * StartThread(), which runs both as a job on one process-wide Jobs object. The body calls
 * DFULoader and may mark its AgentThread as cancelled; the job then releases the images and sets
 * the finished flag. Jobs hold the shared properties and not the agent itself. No order between
 * the steps is enforced here, so the caller has to wait for one before starting the next.
 */
#include "native/DFUEngineAgent.h"

#include <algorithm>

#include "platform/dispatch/Jobs.h"

#include "native/DFULoader.h"
#include "native/LoggerObjc.h"

namespace {

// One flag for the whole process, shared by all agents and untouched by starting or ending a step.
std::atomic<bool> abortUpdate{false};

std::string Text(bool value) { return value ? "true" : "false"; }
std::size_t LengthOf(const DFUEngineAgent::SharedBytes& bytes) { return bytes ? bytes->size() : 0; }

// All agents share this object, created at the first use, so StopSteps() affects the steps of
// every one of them.
platform::Jobs& StepJobs() {
    static auto* jobs = new platform::Jobs("DFU steps");  // stopped by the program's end, never destroyed
    return *jobs;
}

}  // namespace

DFUEngineAgent::DFUEngineAgent() : properties_(std::make_shared<Properties>()) {}

void DFUEngineAgent::StartReconfiguring(const std::string& entryPath, bool is2StepProcess) {
    {
        // The inner scope releases the lock before Arguments() takes it again; std::mutex is not
        // recursive, so holding it across the call would deadlock.
        std::lock_guard guard(properties_->mutex);
        properties_->entryPath = entryPath;
        properties_->is2StepProcess = is2StepProcess;
    }
    StartThread(kReconfiguring, Arguments(), &DFUEngineAgent::StartReconfiguringThread);
}

void DFUEngineAgent::StartDownloading(const std::string& entryPath, std::span<const std::uint8_t> dfuFile,
                                      std::size_t dfuFileLen, std::span<const std::uint8_t> eraseFile,
                                      std::size_t eraseFileLen, bool is2StepProcess) {
    {
        std::lock_guard guard(properties_->mutex);
        properties_->entryPath = entryPath;
        // The lengths are stored as passed, even if the span is shorter: a length of 100 with a
        // 60-byte span stores 100 but copies 60 bytes.
        properties_->dfuFileLen = dfuFileLen;
        properties_->eraseFileLen = eraseFileLen;
        properties_->is2StepProcess = is2StepProcess;
        // The copy lets the caller free its buffers as soon as this call returns, while the step
        // is still running.
        properties_->dfuFile = CopyOf(dfuFile, dfuFileLen);
        properties_->eraseFile = CopyOf(eraseFile, eraseFileLen);
    }
    StartThread(kDownloading, Arguments(), &DFUEngineAgent::StartDownloadingThread);
}

void DFUEngineAgent::StartVerifying(const std::string& entryPath) {
    // The setter locks and unlocks by itself, so no scope is needed here.
    set_entryPath(entryPath);
    StartThread(kVerifying, Arguments(), &DFUEngineAgent::StartVerifyingThread);
}

bool DFUEngineAgent::IsDeviceConnected(const std::string& entryPath) {
    return DFULoader::IsDeviceConnected(entryPath);
}

void DFUEngineAgent::SetIsAbortUpdate(bool abort) { abortUpdate.store(abort); }
bool DFUEngineAgent::GetIsAbortUpdate() { return abortUpdate.load(); }

// Takes all values under one lock. The images are shared by pointer, not copied; they are const,
// so a step can read them without the lock. Each snapshot holds all three images, including those
// its step does not use.
DFUEngineAgent::StepArguments DFUEngineAgent::Arguments() const {
    std::lock_guard guard(properties_->mutex);
    StepArguments arguments;
    arguments.entryPath = properties_->entryPath;
    arguments.is2StepProcess = properties_->is2StepProcess;
    arguments.vendor_id = properties_->vendorId;
    arguments.product_id = properties_->productId;
    arguments.dfuFile = properties_->dfuFile;
    arguments.eraseFile = properties_->eraseFile;
    arguments.efFile = properties_->efFile;
    return arguments;
}

// The result is never null: an empty span or a length of 0 gives an empty buffer.
DFUEngineAgent::SharedBytes DFUEngineAgent::CopyOf(std::span<const std::uint8_t> bytes, std::size_t length) {
    const auto count = std::min(length, bytes.size());
    return std::make_shared<const Bytes>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

void DFUEngineAgent::StartThread(Step step, StepArguments arguments, ThreadBody body) {
    auto thread = std::make_shared<AgentThread>();
    {
        std::lock_guard guard(properties_->mutex);
        // Published before the job is handed over, so the getter already returns this thread when
        // the start method comes back. A repeated start replaces the entry, while the earlier job
        // keeps its own AgentThread alive through its capture.
        properties_->threads[step] = thread;
    }
    // Captures the shared properties instead of this, which is what allows the agent to be
    // destroyed first. The lambda is mutable because it clears its captures at the end.
    StepJobs().Run([thread, properties = properties_, arguments = std::move(arguments), body]() mutable {
        body(*thread, arguments);
        {
            // The agent's copies go with the step, unless a later start has replaced them.
            std::lock_guard guard(properties->mutex);
            // Compares pointers, not contents: if a later start stored a new buffer, held differs
            // from used and stays, even when the bytes are equal. As the snapshot holds all
            // images, the end of any step also clears those it did not use itself.
            auto release = [](SharedBytes& held, const SharedBytes& used) {
                if (used && held == used) held.reset();
            };
            release(properties->dfuFile, arguments.dfuFile);
            release(properties->eraseFile, arguments.eraseFile);
            release(properties->efFile, arguments.efFile);
        }
        // The job lets go of its images and properties before it reports the end, so whoever sees
        // isFinished() return true no longer shares them with this step.
        arguments = {};
        properties.reset();
        thread->finished_.store(true);
    });
}

// Returns false when steps are still running after the timeout.
bool DFUEngineAgent::StopSteps(std::chrono::milliseconds realTimeout) { return StepJobs().Stop(realTimeout); }

void DFUEngineAgent::StartReconfiguringThread(AgentThread& thread, const StepArguments& arguments) {
    LoggerObjc::TraceObjc("DFUEngineAgent StartReconfiguringThread(): Entering..");
    LoggerObjc::DebugObjc("DFUEngineAgent StartReconfiguringThread(): entryPath = " + arguments.entryPath);
    LoggerObjc::DebugObjc("DFUEngineAgent StartReconfiguringThread(): is2StepProcess = " +
                          Text(arguments.is2StepProcess));
    const std::int32_t rc = DFULoader::StartReconfiguringFunc(arguments.entryPath, arguments.is2StepProcess);
    LoggerObjc::DebugObjc("DFUEngine StartReconfiguringThread(): rc = " + std::to_string(rc));
    // Only an accepted result sets the cancelled flag. After any other the thread ends up finished
    // but not cancelled, which is how the two cases can be told apart.
    if (DFULoader::IsAcceptedResetResult(rc))
        thread.cancel();
    else
        LoggerObjc::DebugObjc("DFUEngine StartReconfiguringThread(): rc bad, return");
}

void DFUEngineAgent::StartDownloadingThread(AgentThread& thread, const StepArguments& arguments) {
    LoggerObjc::TraceObjc("DFUEngineAgent StartDownloadingThread(): Entering..");
    LoggerObjc::DebugObjc("DFUEngineAgent StartDownloadingThread(): entryPath = " + arguments.entryPath);
    LoggerObjc::DebugObjc("DFUEngineAgent StartDownloadingThread(): dfuFileLen = " +
                          std::to_string(LengthOf(arguments.dfuFile)));
    LoggerObjc::DebugObjc("DFUEngineAgent StartDownloadingThread(): eraseFileLen = " +
                          std::to_string(LengthOf(arguments.eraseFile)));
    LoggerObjc::DebugObjc("DFUEngineAgent StartDownloadingThread(): is2StepProcess = " +
                          Text(arguments.is2StepProcess));
    // Stands in for a missing image, so that the references below always have something to bind
    // to. It has to live as long as they do.
    const Bytes none;
    const Bytes& dfuFile = arguments.dfuFile ? *arguments.dfuFile : none;
    const Bytes& eraseFile = arguments.eraseFile ? *arguments.eraseFile : none;
    // The erase image goes first; the firmware only after it went through. A chip that is not
    // manifestation tolerant then waits for a reset and takes no other request: the firmware goes to it
    // once it is back in DFU mode.
    std::optional<std::string> path = arguments.entryPath;
    // Three outcomes: a non-zero result empties the path, plain success keeps it, and success with
    // awaitsReset set replaces it with what ResetForNextImage() gives. Without the two-step
    // process the erase image is ignored and the entry path is used directly.
    if (arguments.is2StepProcess) {
        bool awaitsReset = false;
        if (DFULoader::StartDownloadingFunc(arguments.entryPath, eraseFile, true, &awaitsReset) != 0)
            path.reset();
        else if (awaitsReset)
            path = DFULoader::ResetForNextImage(arguments.entryPath);
    }
    // An empty path means the erase stage did not go through, and the firmware is then not sent.
    if (path) DFULoader::StartDownloadingFunc(*path, dfuFile, false);
    // Also reached after a failed erase or download, so here the flag says that the body has run,
    // not that it succeeded.
    thread.cancel();
}

void DFUEngineAgent::StartVerifyingThread(AgentThread& thread, const StepArguments& arguments) {
    LoggerObjc::TraceObjc("DFUEngineAgent StartVerifyingThread(): Entering..");
    LoggerObjc::DebugObjc("DFUEngineAgent StartVerifyingThread(): entryPath = " + arguments.entryPath);
    // Runs on the job's thread; the cancelled flag is set once it has returned, whatever the
    // verification found.
    DFULoader::StartVerifyingFunc(arguments.entryPath);
    thread.cancel();
}

// Properties.

#define AGENT_PROPERTY(Type, getter, setter, member) \
    Type DFUEngineAgent::getter() const {            \
        std::lock_guard guard(properties_->mutex);   \
        return properties_->member;                  \
    }                                                \
    void DFUEngineAgent::setter(Type value) {        \
        std::lock_guard guard(properties_->mutex);   \
        properties_->member = std::move(value);      \
    }

// Each of these lines defines a getter and a setter that lock for just that one access. An image
// and its length are separate properties: setting one leaves the other alone, and another thread
// may see the state between two calls. The start methods avoid that by writing their group under a
// single lock.
AGENT_PROPERTY(bool, _is2StepProcess, set_is2StepProcess, is2StepProcess)
AGENT_PROPERTY(std::uint16_t, _vendor_id, set_vendor_id, vendorId)
AGENT_PROPERTY(std::uint16_t, _product_id, set_product_id, productId)
AGENT_PROPERTY(DFUEngineAgent::SharedBytes, _dfuFile, set_dfuFile, dfuFile)
AGENT_PROPERTY(std::size_t, _dfuFileLen, set_dfuFileLen, dfuFileLen)
AGENT_PROPERTY(DFUEngineAgent::SharedBytes, _eraseFile, set_eraseFile, eraseFile)
AGENT_PROPERTY(std::size_t, _eraseFileLen, set_eraseFileLen, eraseFileLen)
AGENT_PROPERTY(DFUEngineAgent::SharedBytes, _efFile, set_efFile, efFile)
AGENT_PROPERTY(std::size_t, _efFileLen, set_efFileLen, efFileLen)

#undef AGENT_PROPERTY

std::string DFUEngineAgent::_entryPath() const {
    // The string is copied while the lock is held, so the caller's value is unaffected by a later
    // set_entryPath().
    std::lock_guard guard(properties_->mutex);
    return properties_->entryPath;
}

void DFUEngineAgent::set_entryPath(const std::string& value) {
    std::lock_guard guard(properties_->mutex);
    properties_->entryPath = value;
}

// Returns shared ownership, so a caller can go on polling an AgentThread after a newer start has
// taken its place in the array.
#define AGENT_THREAD(getter, step)                                \
    std::shared_ptr<AgentThread> DFUEngineAgent::getter() const { \
        std::lock_guard guard(properties_->mutex);                \
        return properties_->threads[step];                        \
    }

// The Step value is the array index. The six steps run from 0 to 5 and fill the array exactly, so
// another step needs a larger array as well as a getter here.
AGENT_THREAD(DFUEngineReconfiguringThread, kReconfiguring)
AGENT_THREAD(DFUEngineDownloadingThread, kDownloading)
AGENT_THREAD(DFUEngineVerifyingThread, kVerifying)
AGENT_THREAD(DFUEngineReconfiguringEFThread, kReconfiguringEF)
AGENT_THREAD(DFUEngineDownloadingEFThread, kDownloadingEF)
AGENT_THREAD(DFUEngineVerifyingEFThread, kVerifyingEF)

#undef AGENT_THREAD
