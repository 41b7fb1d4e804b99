// Fuzzes the RTF reader with the documents the service and the bundle deliver: whatever the bytes,
// reading ends, stays within its limits and yields a document no longer than its input.
#include <QGuiApplication>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>

#include "ui/dialogs/RtfReader.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void EnsureApplication() {
    static QGuiApplication* application = [] {
        // Offscreen unless the environment names a platform: told by argument, since the fuzzer's own
        // threads run already and read the environment.
        static char name[] = "rtf_reader_fuzz";
        static char platform[] = "-platform";
        static char offscreen[] = "offscreen";
        static char* argv[] = {name, platform, offscreen, nullptr};
        static int argc = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? 3 : 1;
        return new QGuiApplication(argc, argv);
    }();
    (void)application;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EnsureApplication();
    RtfReader::Limits limits;
    limits.maxBytes = 64 * 1024;
    limits.maxDepth = 32;
    limits.maxParagraphs = 2000;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    auto document = RtfReader::Read(bytes, limits);
    if (!document) return 0;
    Check(size <= limits.maxBytes);
    // Every character and every paragraph of the document came from at least one input byte.
    Check(static_cast<std::size_t>(document->characterCount()) <= size + 1);
    Check(document->blockCount() <= limits.maxParagraphs);
    return 0;
}
