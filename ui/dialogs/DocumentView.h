#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <string>

class QTextEdit;

// How the dialog windows show their RTF documents.
namespace DocumentView {

// Reads `bytes` as RTF, appends the document to the view's text and sets every font of the result
// to 13 points in its own face. False, the view unchanged, when the bytes are no RTF document.
bool AppendRtf(QTextEdit& view, QByteArrayView bytes);

// The bundle's document `name` (Qt resource ":/documents/<name>.rtf"); none when the bundle lacks it.
std::optional<QByteArray> BundleDocument(const QString& name);

// The user's first preferred localisation asks for the Chinese documents ("zh" anywhere in its name,
// case-sensitive).
bool PrefersChinese();

// Shows the document of the doc folder at `path` in `view`. When no file is there, the bundle's
// document `name` is copied there first (a failed copy is passed over) or, failing that, shown
// straight from the bundle. A file there is never replaced.
void ShowDocumentFile(QTextEdit& view, const QString& name, const std::string& path);

// The same for the document `name` in the user's language: "<name>CN" at `chinesePath` for a Chinese
// localisation, else `name` at `path`.
void ShowLocalizedDocument(QTextEdit& view, const QString& name, const std::string& path,
                           const std::string& chinesePath);

}  // namespace DocumentView
