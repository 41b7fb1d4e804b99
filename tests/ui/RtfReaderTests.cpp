/*
 * Checks that RTF bytes become a QTextDocument with the right characters, character formats and
 * paragraph formats, and that limits hold on oversized or malformed input. The samples are small
 * RTF strings written in place, except in the last test, which reads the documents from the source
 * tree. Two helpers serve the tests: one gives the raw text, the other the format of a word found
 * in the document. A null result means the input was refused, so each test that goes on to use a
 * document checks for null first.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <string>

#include "ui/dialogs/RtfReader.h"

namespace {

// The document's characters as they are held: paragraphs end in U+2029, line breaks stay U+2028.
QString RawText(const char* rtf) {
    // toRawText rather than toPlainText, which would turn both separators into "\n" and a no-break
    // space into a plain one. A refused sample fails here and yields an empty string, so the
    // remaining cases still run.
    auto document = RtfReader::Read(QByteArrayView(rtf));
    EXPECT_NE(document, nullptr) << rtf;
    return document ? document->toRawText() : QString();
}

// The character format at the first occurrence of `text` in the document.
QTextCharFormat FormatOf(const QTextDocument& document, const QString& text) {
    // The search takes the first match, ignores case and also matches inside longer words, so a
    // sample must not contain the wanted word earlier in its text.
    QTextCursor found = document.find(text);
    EXPECT_FALSE(found.isNull()) << text.toStdString();
    // QTextCursor takes only a non-const document; the cast is harmless because the cursor just
    // reads.
    QTextCursor at(const_cast<QTextDocument*>(&document));
    at.setPosition(found.selectionStart() + 1);  // the format of the character before the position
    return at.charFormat();
}

TEST(RtfReaderTest, ReadsTheTextOfSmallDocuments) {
    struct Case {
        const char* rtf;
        const char16_t* text;
    };
    const Case cases[] = {
        {"{\\rtf1 Hello\\par World}", u"Hello\u2029World"},
        {"  \r\n{\\rtf1\\ansi Leading white space}", u"Leading white space"},
        // Line ends of the file are no text; \line and \tab are.
        {"{\\rtf1 one\r\ntwo\\line three\\tab four}", u"onetwo\u2028three\tfour"},
        {"{\\rtf1 back\\\\slash \\{braces\\}}", u"back\\slash {braces}"},
        {"{\\rtf1 a\\~b\\emdash c\\endash d\\bullet e\\lquote f\\rquote \\ldblquote g\\rdblquote}",
         u"a\u00A0b\u2014c\u2013d\u2022e\u2018f\u2019\u201Cg\u201D"},
        // Unicode escapes drop their fallback characters, as many as \uc says.
        {"{\\rtf1\\uc1 \\u20320?\\u22909?}", u"你好"},
        {"{\\rtf1\\uc2\\u20320\\'c4\\'e3!}", u"你!"},
        {"{\\rtf1\\uc0 \\u20320\\u22909}", u"你好"},
        {"{\\rtf1 \\u-3913?}", u"\uF0B7"},
        {"{\\rtf1 \\u-10179?\\u-8704?}", u"\U0001F600"},
        {"{\\rtf1 \\u-10179?}", u"\uFFFD"},  // a surrogate alone is no character
        // Code pages: the document's, then the font's character set.
        {"{\\rtf1\\ansi\\ansicpg1252 caf\\'e9}", u"café"},
        {"{\\rtf1\\ansi\\ansicpg936 \\'c4\\'e3\\'ba\\'c3}", u"你好"},
        {"{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss\\fcharset0 Sans;}{\\f1\\fnil\\fcharset134 "
         "\\'cb\\'ce\\'cc\\'e5;}}"
         "\\f0 caf\\'e9 \\f1 \\'c4\\'e3\\f0  \\'e9}",
         u"café 你 é"},
        // Destinations that show nothing.
        {"{\\rtf1{\\*\\unknown secret}{\\info{\\title t}{\\author a}}{\\stylesheet{\\s0 Normal;}}Visible}",
         u"Visible"},
        {"{\\rtf1{\\*\\expandedcolortbl;;}{\\pict\\pngblip 89504e47}shown}", u"shown"},
        {"{\\rtf1 see {\\field{\\*\\fldinst HYPERLINK \"https://x\"}{\\fldrslt the link}}.}",
         u"see the link."},
        // Binary data is skipped whole, braces included.
        {"{\\rtf1 a\\bin3 }{} b}", u"a b"},
        {"{\\rtf1 a\\bin99999999999 }", u"a"},
        // What follows the document's group is not part of it.
        {"{\\rtf1 inside}outside{\\b more}", u"inside"},
        // Unknown words are ignored, their text kept.
        {"{\\rtf1\\frobnicate42 kept}", u"kept"},
        {"{\\rtf1 unterminated", u"unterminated"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RawText(c.rtf), QString::fromUtf16(c.text)) << c.rtf;
}

TEST(RtfReaderTest, RefusesWhatIsNoRtfDocument) {
    // Each sample misses the opening "{\rtf" in its own way; the fourth has the control word but
    // no brace before it. Leading white space alone is accepted, as a case above shows.
    for (const char* bytes : {"", "hello", "{\\rtx1 no}", "\\rtf1 {}", "<html></html>"})
        EXPECT_EQ(RtfReader::Read(QByteArrayView(bytes)), nullptr) << bytes;
}

TEST(RtfReaderTest, CarriesCharacterFormats) {
    // One space after a control word ends it and is not text, hence the double spaces where a
    // space should show.
    auto document = RtfReader::Read(QByteArrayView(
        "{\\rtf1{\\fonttbl{\\f0\\fswiss Sans One;}{\\f1\\fmodern Mono Two;}}"
        "{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}"
        "\\f0\\fs24 plain \\b bold\\b0  {\\i italic} \\ul under\\ulnone  \\strike gone\\strike0  "
        "\\fs36 big\\fs24  \\cf1 red\\cf2 blue\\cf0  auto \\f1 mono \\plain reset}"));
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(FormatOf(*document, "plain").fontWeight(), QFont::Normal);
    EXPECT_EQ(FormatOf(*document, "bold").fontWeight(), QFont::Bold);
    EXPECT_TRUE(FormatOf(*document, "italic").fontItalic());
    EXPECT_FALSE(FormatOf(*document, "under").fontItalic()) << "the group's italic ended with it";
    EXPECT_TRUE(FormatOf(*document, "under").fontUnderline());
    EXPECT_TRUE(FormatOf(*document, "gone").fontStrikeOut());
    // \fs counts half-points: 36 gives 18 points, and 24 gives 12.
    EXPECT_EQ(FormatOf(*document, "big").fontPointSize(), 18.0);
    EXPECT_EQ(FormatOf(*document, "plain").fontPointSize(), 12.0);
    EXPECT_EQ(FormatOf(*document, "red").foreground().color(), QColor(255, 0, 0));
    EXPECT_EQ(FormatOf(*document, "blue").foreground().color(), QColor(0, 0, 255));
    // The colour table opens with an empty entry, so \cf0 means the automatic colour and no
    // foreground is set, while \cf1 and \cf2 pick red and blue.
    EXPECT_EQ(FormatOf(*document, "auto").foreground().style(), Qt::NoBrush);
    EXPECT_EQ(FormatOf(*document, "plain").fontFamilies().toStringList(), QStringList{"Sans One"});
    EXPECT_EQ(FormatOf(*document, "mono").fontFamilies().toStringList(), QStringList{"Mono Two"});
    // \plain goes back to the default font (\deff, font 0) at 12 points.
    EXPECT_EQ(FormatOf(*document, "reset").fontFamilies().toStringList(), QStringList{"Sans One"});
    EXPECT_FALSE(FormatOf(*document, "reset").fontUnderline());
}

TEST(RtfReaderTest, CarriesParagraphFormats) {
    auto document = RtfReader::Read(QByteArrayView(
        "{\\rtf1\\pard\\qc centred\\par\\pard\\li720\\fi-360\\sa120 indented\\par\\pard\\qr right}"));
    ASSERT_NE(document, nullptr);
    // \par ends a paragraph, so two of them between three texts make three blocks.
    ASSERT_EQ(document->blockCount(), 3);
    // The mask leaves out vertical alignment flags, which share the same value.
    EXPECT_EQ(document->findBlockByNumber(0).blockFormat().alignment() & Qt::AlignHorizontal_Mask,
              Qt::AlignHCenter);
    const QTextBlockFormat indented = document->findBlockByNumber(1).blockFormat();
    // Lengths arrive as pixels at 96 to the inch, so 15 twips make one: 720 / 15 = 48, -360 / 15 =
    // -24 and 120 / 15 = 8. The negative indent makes the first line hang out to the left.
    EXPECT_EQ(indented.leftMargin(), 48.0);  // 720 twips, half an inch
    EXPECT_EQ(indented.textIndent(), -24.0);
    EXPECT_EQ(indented.bottomMargin(), 8.0);
    EXPECT_EQ(document->findBlockByNumber(2).blockFormat().alignment() & Qt::AlignHorizontal_Mask,
              Qt::AlignRight);
}

TEST(RtfReaderTest, BoundsHostileInput) {
    // Nesting deeper than the limit is skipped; the text around it stays.
    const std::string deep =
        "{\\rtf1 a" + std::string(100000, '{') + "deep" + std::string(100000, '}') + " b}";
    // The braces balance, so the reader must keep count even in the groups it skips; otherwise "
    // b" would be lost or taken as lying outside the document.
    auto nested = RtfReader::Read(QByteArrayView(deep.data(), static_cast<qsizetype>(deep.size())));
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->toPlainText(), "a b");

    RtfReader::Limits limits;
    limits.maxBytes = 64;
    const std::string large = "{\\rtf1 " + std::string(100, 'x') + "}";
    // The sample is 7 + 100 + 1 = 108 bytes, over the limit of 64. Too many bytes refuse the whole
    // document; nothing is cut to fit.
    EXPECT_EQ(RtfReader::Read(QByteArrayView(large.data(), static_cast<qsizetype>(large.size())), limits),
              nullptr);

    // Back to the defaults first: the next sample has about 6000 bytes and would be refused under
    // the 64-byte limit.
    limits = RtfReader::Limits();
    limits.maxParagraphs = 10;
    std::string paragraphs = "{\\rtf1 ";
    for (int i = 0; i < 1000; ++i)
        paragraphs += "p\\par ";
    paragraphs += "}";
    auto cut =
        RtfReader::Read(QByteArrayView(paragraphs.data(), static_cast<qsizetype>(paragraphs.size())), limits);
    ASSERT_NE(cut, nullptr);
    // Unlike the byte limit, the paragraph limit keeps the start of the document and drops the
    // rest.
    EXPECT_EQ(cut->blockCount(), 10);

    // Parameters beyond every sensible range are clamped, not overflowed.
    auto huge =
        RtfReader::Read(QByteArrayView("{\\rtf1\\fs99999999999999999 big\\fs-5 same\\u99999999999 ?}"));
    ASSERT_NE(huge, nullptr);
    // The huge size is clamped to 400 points. The negative one is ignored, so "same" still has the
    // size set before it.
    EXPECT_EQ(FormatOf(*huge, "big").fontPointSize(), 400.0);
    EXPECT_EQ(FormatOf(*huge, "same").fontPointSize(), 400.0);
}

TEST(RtfReaderTest, ReadsTheBundleDocuments) {
    struct Case {
        const char* name;
        const char16_t* phrase;
    };
    const Case cases[] = {
        {"Readme.rtf", u"Corvane Updater keeps your Corvane USB Bluetooth headsets up to date"},
        {"Troubleshooting.rtf", u"The headset does not appear"},
        {"ReadmeCN.rtf", u"更新耳机"},
        {"TroubleshootingCN.rtf", u"找不到耳机"},
    };
    for (const Case& c : cases) {
        QFile file(QString(CORVANE_SOURCE_DIR "/resources/documents/") + c.name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.name;
        auto document = RtfReader::Read(file.readAll());
        ASSERT_NE(document, nullptr) << c.name;
        EXPECT_TRUE(document->toPlainText().contains(QString::fromUtf16(c.phrase))) << c.name;
        // A replacement character would mean that some byte or escape did not decode, as with the
        // lone surrogate above.
        EXPECT_FALSE(document->toPlainText().contains(QChar::ReplacementCharacter)) << c.name;
        // Guards against a document that was read only in part or whose paragraphs ran together.
        EXPECT_GT(document->blockCount(), 8) << c.name;
    }
}

}  // namespace
