/*
 * Finds a document for a text view, on disk or in the bundle, and renders it.
 * ShowLocalizedDocument picks the name and path by language, ShowDocumentFile gets the bytes, and
 * AppendRtf parses them and gives the view a new document.
 */
#include "ui/dialogs/DocumentView.h"

#include <QFile>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>

#include <filesystem>

#include "foundation/GlobalDefinitions.h"
#include "foundation/gui/GuiHelpers.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/dialogs/RtfReader.h"

namespace DocumentView {

bool AppendRtf(QTextEdit& view, QByteArrayView bytes) {
    gui::AssertGuiThread("DocumentView::AppendRtf");
    auto document = RtfReader::Read(bytes);
    if (!document) return false;
    QTextDocument* current = view.document();
    // In a view with text, the new part is inserted at the end of the current document, and the
    // reset below makes that the one adopted. In an empty view the parsed document is adopted
    // directly.
    if (!current->isEmpty()) {
        QTextCursor end(current);
        end.movePosition(QTextCursor::End);
        end.insertFragment(QTextDocumentFragment(document.get()));
        document.reset();
    }
    auto adopted = gui::AdoptFont(document ? *document : *current);
    // The view becomes the parent before release() gives up ownership, so the document is deleted
    // with the view.
    adopted->setParent(&view);
    adopted->setDocumentMargin(12);
    view.setDocument(adopted.release());
    return true;
}

std::optional<QByteArray> BundleDocument(const QString& name) {
    QFile file(":/documents/" + name + ".rtf");
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

bool PrefersChinese() {
    const auto localizations = platform::store::PreferredLocalizations();
    // Only the first entry counts: "zh-Hans" in front gives true, but "en" followed by "zh-Hans"
    // gives false.
    return !localizations.empty() && String::Contains(localizations.front(), "zh");
}

void ShowDocumentFile(QTextEdit& view, const QString& name, const std::string& path) {
    std::optional<QByteArray> bytes;
    if (!platform::store::FileExists(path)) {
        bytes = BundleDocument(name);
        if (bytes) platform::store::WriteFileAtomically(path, bytes->toStdString());
    }
    // Checked again because the copy above may just have created the file. If it cannot be read,
    // bytes from the bundle are still shown; with an older unreadable file there are none, and the
    // view stays unchanged.
    if (platform::store::FileExists(path)) {
        // Anything beyond what the reader takes is no document of ours; a pipe or a folder there is
        // none either, and the window does not wait for a writer.
        auto file = platform::store::ReadRegularFile(path, RtfReader::Limits().maxBytes);
        if (file.outcome == platform::store::FileRead::Outcome::Read)
            bytes = QByteArray::fromStdString(file.content);
    }
    if (bytes) AppendRtf(view, *bytes);
}

void ShowLocalizedDocument(QTextEdit& view, const QString& name, const std::string& path,
                           const std::string& chinesePath) {
    if (PrefersChinese()) {
        ShowDocumentFile(view, name + "CN", chinesePath);
    } else {
        ShowDocumentFile(view, name, path);
    }
}

}  // namespace DocumentView
