#pragma once

#include <QByteArrayView>

#include <cstddef>
#include <memory>

class QTextDocument;

// Reads the RTF documents the service and the bundle deliver (release notes, help, firmware messages)
// into a QTextDocument: paragraphs and line breaks, alignment and indents, bold, italic, underline,
// strike-through, font faces, sizes and colours, Unicode escapes and the code-page escapes of the
// document's or the font's character set (the Chinese documents are GB2312 / code page 936).
// Destinations it does not show (style sheets, pictures, document information, field instructions,
// and every group marked \*) are skipped.
//
// The bytes come from outside, so everything is bounded: the input size, the group nesting (deeper
// groups are skipped), the number of paragraphs, fonts and colours, and every numeric parameter.
class RtfReader {
  public:
    struct Limits {
        std::size_t maxBytes = 8 * 1024 * 1024;
        int maxDepth = 64;
        int maxParagraphs = 50000;
        int maxTableEntries = 1024;  // fonts, colours
    };

    // The document, or null when the bytes are no RTF document (they must begin with "{\rtf", after
    // white space) or exceed the size limit.
    static std::unique_ptr<QTextDocument> Read(QByteArrayView bytes);
    static std::unique_ptr<QTextDocument> Read(QByteArrayView bytes, const Limits& limits);
};
