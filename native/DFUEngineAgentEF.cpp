// The external-flash half of DFUEngineAgent: its steps run the HID update of ExternalFlashLoader.h.

#include "native/DFUEngineAgent.h"
#include "native/ExternalFlashLoader.h"
#include "native/HidAccess.h"
#include "native/LoggerObjc.h"

// Runs the external-flash steps (reconfigure, download, verify), each on a thread from
// StartThread. A Start method first stores its parameters in the shared `properties_` under the
// mutex, then hands StartThread a state constant, the result of Arguments() and the matching
// thread method. That method works from its `arguments` alone, passes them to the DFULoader
// function that does the step, and may end with cancel() on its thread. No method here starts the
// next step, so the order is up to the caller.
void DFUEngineAgent::StartReconfiguringEF(const std::string& entryPath, std::uint16_t vendor_id,
                                          std::uint16_t product_id) {
    {
        std::lock_guard guard(properties_->mutex);
        properties_->entryPath = entryPath;
        properties_->vendorId = vendor_id;
        properties_->productId = product_id;
    }
    StartThread(kReconfiguringEF, Arguments(), &DFUEngineAgent::StartReconfiguringEFThread);
}

void DFUEngineAgent::StartDownloadingEF(const std::string& entryPath, std::span<const std::uint8_t> efFile,
                                        std::size_t efFileLen, std::uint16_t vendor_id,
                                        std::uint16_t product_id) {
    {
        // Path, ids and image change under one lock, so another holder of the mutex can't see the
        // new path with the old image. The scope ends before StartThread, which therefore runs
        // without this lock.
        std::lock_guard guard(properties_->mutex);
        properties_->entryPath = entryPath;
        properties_->vendorId = vendor_id;
        properties_->productId = product_id;
        properties_->efFileLen = efFileLen;
        // A span doesn't own its bytes, and the step reads them on another thread, perhaps after
        // the caller's buffer is gone; hence a copy.
        properties_->efFile = CopyOf(efFile, efFileLen);
    }
    StartThread(kDownloadingEF, Arguments(), &DFUEngineAgent::StartDownloadingEFThread);
}

void DFUEngineAgent::StartVerifyingEF(const std::string& entryPath, std::uint16_t vendor_id,
                                      std::uint16_t product_id) {
    {
        std::lock_guard guard(properties_->mutex);
        properties_->entryPath = entryPath;
        properties_->vendorId = vendor_id;
        properties_->productId = product_id;
    }
    StartThread(kVerifyingEF, Arguments(), &DFUEngineAgent::StartVerifyingEFThread);
}

std::optional<std::string> DFUEngineAgent::GetHidEfPath(const std::string& entryPath, std::uint16_t vendor_id,
                                                        std::uint16_t product_id) {
    // Runs directly on the caller's thread and leaves `properties_` alone. The ids come before the
    // path here, unlike in this method's own parameters.
    return HidFindExternalFlashPath(vendor_id, product_id, entryPath);
}

void DFUEngineAgent::StartReconfiguringEFThread(AgentThread& thread, const StepArguments& arguments) {
    LoggerObjc::TraceObjc("DFUEngineAgent StartReconfiguringEFThread(): Entering..");
    LoggerObjc::DebugObjc("DFUEngineAgent StartReconfiguringEFThread(): entryPath = " + arguments.entryPath);
    const int rc = DFULoader::StartReconfiguringExternalFlashFunc(arguments.entryPath, arguments.vendor_id,
                                                                  arguments.product_id);
    LoggerObjc::DebugObjc("DFUEngine StartReconfiguringEFThread(): rc = " + std::to_string(rc));
    // Only 0 counts as success: any other result, negative or positive, leaves before cancel() is
    // reached.
    if (rc != 0) {
        LoggerObjc::DebugObjc("DFUEngine StartReconfiguringEFThread(): rc bad, return");
        return;
    }
    thread.cancel();
}

void DFUEngineAgent::StartDownloadingEFThread(AgentThread& thread, const StepArguments& arguments) {
    LoggerObjc::TraceObjc("DFUEngineAgent StartDownloadingThread(): Entering..");
    LoggerObjc::DebugObjc("DFUEngineAgent StartDownloadingEFThread(): entryPath = " + arguments.entryPath);
    const Bytes none;
    // Without a stored image the reference binds to `none`, so the size logged is 0 and the loader
    // still gets a valid, empty image. `none` has to be a named local, as the reference is used
    // until the loader returns.
    const Bytes& image = arguments.efFile ? *arguments.efFile : none;
    LoggerObjc::DebugObjc("DFUEngineAgent StartDownloadingEFThread(): efFileLen = " +
                          std::to_string(image.size()));
    DFULoader::StartDownloadingExternalFlashFunc(arguments.entryPath, image, arguments.vendor_id,
                                                 arguments.product_id);
    // Reached whatever the outcome of the download, unlike in the reconfigure step, where a bad
    // result returns first.
    thread.cancel();
}

void DFUEngineAgent::StartVerifyingEFThread(AgentThread& thread, const StepArguments& arguments) {
    LoggerObjc::TraceObjc("DFUEngineAgent StartVerifyingThread(): Entering..");
    LoggerObjc::DebugObjc("DFUEngineAgent StartVerifyingEFThread(): entryPath = " + arguments.entryPath);
    // Needs only the path and the ids; the image stored for the download isn't passed on. As with
    // the download, no result is examined before cancel().
    DFULoader::StartVerifyingExternalFlashFunc(arguments.entryPath, arguments.vendor_id,
                                               arguments.product_id);
    thread.cancel();
}
