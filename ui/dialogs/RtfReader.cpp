/*
 * Turns RTF bytes into a QTextDocument in a single forward pass. Read rejects input that is too
 * large or has no RTF opening, then Parser walks the bytes: braces save and restore formatting,
 * control words change it, and the remaining bytes are text. Text bytes wait in pendingBytes_
 * until Decoders converts them, then in pendingText_ until the format changes or the paragraph
 * ends, and only then reach the document. The two buffers must be emptied in that order, or text
 * would be lost or misplaced. Limits bound the depth, the tables and the paragraphs.
 */
#include "ui/dialogs/RtfReader.h"

#include <QColor>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kDefaultCodePage = 1252;
constexpr int kMaxControlWordLetters = 32;
// Ten digits give at most 9999999999, which a 64-bit integer holds, so reading a parameter cannot
// overflow.
constexpr int kMaxParameterDigits = 10;
constexpr int kMaxUnicodeSkip = 16;
constexpr int kMaxTwips = 31680;  // 22 inches, the largest page the format describes

// Says what the bytes of the current group are for: document text, nothing, a font name, or the
// separators of the colour table.
enum class Destination { Text, Skip, FontTable, ColorTable };

// Character formatting as the control words leave it. Comparing two of these tells whether
// neighbouring text can share one insertion.
struct CharState {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    // Sizes are in half points, so 24 is 12 points.
    int halfPoints = 24;
    int color = 0;  // 0: the automatic colour
    int font = -1;  // -1: the document's default font
    friend bool operator==(const CharState&, const CharState&) = default;
};

struct ParaState {
    Qt::Alignment alignment = Qt::AlignLeft;
    std::vector<int> tabTwips;
    int leftTwips = 0;
    int rightTwips = 0;
    int firstTwips = 0;
    int beforeTwips = 0;
    int afterTwips = 0;
};

struct GroupState {
    Destination destination = Destination::Text;
    CharState chars;
    ParaState para;
    int unicodeSkip = 1;
};

struct FontEntry {
    QString name;
    int codePage = 0;  // 0: the document's code page
};

// Code page of a font's \fcharset; 0 for the document's own.
int CodePageOfCharset(std::int64_t charset) {
    switch (charset) {
        case 0:
            return 1252;
        case 2:
            return 1252;  // symbol fonts: their bytes are shown as they are
        case 77:
            return 10000;
        case 128:
            return 932;
        case 129:
            return 949;
        case 134:
            return 936;
        case 136:
            return 950;
        case 161:
            return 1253;
        case 162:
            return 1254;
        case 163:
            return 1258;
        case 177:
            return 1255;
        case 178:
            return 1256;
        case 186:
            return 1257;
        case 204:
            return 1251;
        case 222:
            return 874;
        case 238:
            return 1250;
        default:
            return 0;
    }
}

// Takes 64 bits and narrows only after limiting the value, so a huge parameter ends at the bound
// instead of wrapping: 9999999999 with a bound of 31680 gives 31680.
int Clamp(std::int64_t value, int low, int high) {
    return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for anything but a hexadecimal digit, which callers test before using the value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Code-page decoders, opened once per code page and read.
class Decoders {
  public:
    Decoders() = default;
    // The destructor closes the converters, so a copy would close the same ones a second time.
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;
    ~Decoders() {
        for (auto& [page, converter] : converters_)
            if (converter != nullptr) ucnv_close(converter);
    }

    // Opens and caches the converter as a side effect, so a page accepted here is ready for
    // Decode.
    bool IsKnown(int codePage) { return Converter(codePage) != nullptr; }

    QString Decode(const QByteArray& bytes, int codePage) {
        UConverter* converter = Converter(codePage);
        // Latin-1 maps each byte to one character, so text in an unknown page, or one that fails
        // to convert, still comes out at full length.
        if (converter == nullptr) return QString::fromLatin1(bytes);
        // No code page turns one byte into more than two UTF-16 units.
        std::vector<UChar> out(static_cast<std::size_t>(bytes.size()) * 2 + 2);
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = ucnv_toUChars(converter, out.data(), static_cast<int32_t>(out.size()),
                                             bytes.constData(), static_cast<int32_t>(bytes.size()), &status);
        if (U_FAILURE(status)) return QString::fromLatin1(bytes);
        return QString(reinterpret_cast<const QChar*>(out.data()), length);
    }

  private:
    UConverter* Converter(int codePage) {
        auto found = converters_.find(codePage);
        if (found != converters_.end()) return found->second;
        // Page 10000 goes by a name of its own in ICU; the others are asked for by number, such as
        // "cp1252".
        const std::string name =
            codePage == 10000 ? std::string("macintosh") : "cp" + std::to_string(codePage);
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(name.c_str(), &status);
        if (U_FAILURE(status)) converter = nullptr;
        // A failed opening is stored as null as well, so an unknown page is tried just once.
        converters_.emplace(codePage, converter);
        return converter;
    }

    std::map<int, UConverter*> converters_;
};

// Good for one Run. It keeps a view of the bytes and a reference to the limits, so both must
// outlive it.
class Parser {
  public:
    Parser(QByteArrayView bytes, const RtfReader::Limits& limits, QTextDocument& document)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), limits_(limits), cursor_(&document) {}

    void Run() {
        while (p_ < end_ && *p_ != '{')
            ++p_;  // the white space before the document's group
        // Ends with the input, with the brace that closes the document's group, or when Paragraph
        // reaches its limit.
        while (p_ < end_ && !done_) {
            const char c = *p_++;
            switch (c) {
                case '{':
                    OpenGroup();
                    break;
                case '}':
                    CloseGroup();
                    break;
                case '\\':
                    ControlSequence();
                    break;
                case '\r':
                case '\n':
                    break;  // line ends of the file itself mean nothing
                default:
                    TextByte(static_cast<std::uint8_t>(c));
                    break;
            }
        }
        // Bytes first: decoding them appends to pendingText_, which the next call then writes out.
        FlushBytes();
        FlushText();
        // The last paragraph often has no closing \par, so it takes its format from the state at
        // the end.
        cursor_.setBlockFormat(BlockFormat());
        QTextOption option = cursor_.document()->defaultTextOption();
        // At 15 twips to a pixel, 720 twips give a tab stop every 48 pixels.
        option.setTabStopDistance(defaultTabTwips_ / 15.0);
        cursor_.document()->setDefaultTextOption(option);
    }

  private:
    // True inside a group that is ignored for its kind or for being nested too deeply.
    bool Skipping() const { return overflowDepth_ > 0 || state_.destination == Destination::Skip; }

    void OpenGroup() {
        skipCount_ = 0;
        if (!started_) {
            started_ = true;
            return;  // the document's own group holds the root state
        }
        // The document's group counts as a level but is not on the stack, hence the + 1. With
        // maxDepth 3, two nested groups are saved; a third only raises overflowDepth_, and its
        // closing brace lowers it again, so the braces stay paired.
        if (overflowDepth_ > 0 || static_cast<int>(stack_.size()) + 1 >= limits_.maxDepth) {
            ++overflowDepth_;
            return;
        }
        stack_.push_back(state_);
    }

    void CloseGroup() {
        skipCount_ = 0;
        if (overflowDepth_ > 0) {
            --overflowDepth_;
            return;
        }
        // A font entry may end at its brace without a semicolon. If the semicolon has already
        // ended it, this does nothing.
        if (state_.destination == Destination::FontTable) EndFontEntry();
        if (stack_.empty()) {
            done_ = true;  // the document's group has ended; what follows is not part of it
            return;
        }
        // Pending text needs no flush here, because it carries its own copy of the format: in {\b
        // x}y, the x stays bold although the state is back to normal.
        state_ = stack_.back();
        stack_.pop_back();
    }

    void ControlSequence() {
        if (p_ >= end_) return;
        const char c = *p_;
        if (IsLetter(c)) {
            ControlWord();
            return;
        }
        ++p_;
        if (c == '\'') {
            // An escape cut off by the end of the input finishes the parse without reading past
            // the buffer.
            if (end_ - p_ < 2) {
                p_ = end_;
                return;
            }
            const int high = HexValue(p_[0]);
            const int low = HexValue(p_[1]);
            p_ += 2;
            if (high >= 0 && low >= 0) TextByte(static_cast<std::uint8_t>(high * 16 + low));
            return;
        }
        if (ConsumeSkippedCharacter()) return;
        switch (c) {
            case '\\':
            case '{':
            case '}':
                TextByte(static_cast<std::uint8_t>(c));
                break;
            case '~':
                Text(QChar(0x00A0));
                break;
            case '_':
                Text(QChar(0x2011));
                break;
            case '*':
                // Whatever word follows the star, its text is dropped, since Word and TextByte
                // return early while Skipping holds.
                state_.destination = Destination::Skip;
                break;
            case '\r':
            case '\n':
                // A backslash before a line end acts as \par. For CR LF the backslash takes the CR
                // and Run ignores the LF, so one paragraph results and not two.
                Paragraph();
                break;
            default:
                break;  // optional hyphens, index marks
        }
    }

    void ControlWord() {
        const char* start = p_;
        while (p_ < end_ && IsLetter(*p_))
            ++p_;
        const bool tooLong = p_ - start > kMaxControlWordLetters;
        const std::string_view word(start, static_cast<std::size_t>(p_ - start));
        std::optional<std::int64_t> parameter;
        if (p_ < end_ && (*p_ == '-' || IsDigit(*p_))) {
            const bool negative = *p_ == '-';
            if (negative) ++p_;
            std::int64_t value = 0;
            int digits = 0;
            while (p_ < end_ && IsDigit(*p_)) {
                // Further digits are passed over but not added to the value, so they do not appear
                // as text either.
                if (digits < kMaxParameterDigits) value = value * 10 + (*p_ - '0');
                ++digits;
                ++p_;
            }
            if (digits > 0) parameter = negative ? -value : value;
        }
        // One space after a word is its delimiter and not text; a second space would be text.
        if (p_ < end_ && *p_ == ' ') ++p_;
        if (tooLong) return;
        // Handled before any test for skipping, since a brace inside the binary data of a skipped
        // picture would otherwise upset the group count.
        if (word == "bin") {
            // Binary data: its bytes are never read as text or as braces.
            const std::int64_t length = std::max<std::int64_t>(parameter.value_or(0), 0);
            // Limited to the bytes left, so a false length moves p_ to the end and not beyond.
            p_ += std::min<std::int64_t>(length, end_ - p_);
            return;
        }
        if (ConsumeSkippedCharacter()) return;
        Word(word, parameter);
    }

    // After \u, the fallback characters that follow are dropped; each escape or word counts as one.
    bool ConsumeSkippedCharacter() {
        if (skipCount_ == 0) return false;
        --skipCount_;
        return true;
    }

    void Word(std::string_view word, std::optional<std::int64_t> parameter) {
        if (Skipping()) return;
        // A toggle without a parameter switches on: \b and \b1 give bold, \b0 ends it.
        const bool on = !parameter || *parameter != 0;
        CharState& chars = state_.chars;
        ParaState& para = state_.para;
        if (state_.destination == Destination::FontTable) {
            FontTableWord(word, parameter);
            return;
        }
        if (state_.destination == Destination::ColorTable) {
            const int value = Clamp(parameter.value_or(0), 0, 255);
            int* component = word == "red"     ? &red_
                             : word == "green" ? &green_
                             : word == "blue"  ? &blue_
                                               : nullptr;
            if (component != nullptr) {
                *component = value;
                // Marks the entry as a real colour. Without it, black given as three zeros would
                // look the same as an entry left empty.
                haveComponent_ = true;
            }
            return;
        }
        // Tables are flattened: a row becomes a paragraph, and each \cell becomes a tab.
        if (word == "par" || word == "sect" || word == "page" || word == "row") return Paragraph();
        if (word == "line") return Text(QChar(QChar::LineSeparator));
        if (word == "tab" || word == "cell") return Text(QChar('\t'));
        if (word == "u") {
            if (!parameter) return;
            // Accepts both the signed and the unsigned form of a 16-bit unit: -10179 + 65536 =
            // 55357, or D83D in hexadecimal. Characters beyond 16 bits come as two such words,
            // whose halves meet in pendingText_.
            std::int64_t code = std::clamp<std::int64_t>(*parameter, -32768, 65535);
            if (code < 0) code += 65536;
            Text(QChar(static_cast<char16_t>(code)));
            skipCount_ = state_.unicodeSkip;
            return;
        }
        if (word == "uc") {
            state_.unicodeSkip = Clamp(parameter.value_or(1), 0, kMaxUnicodeSkip);
            return;
        }
        if (word == "b")
            chars.bold = on;
        else if (word == "i")
            chars.italic = on;
        else if (word == "strike")
            chars.strike = on;
        else if (word == "ul" || word == "uld" || word == "uldb" || word == "uldash" || word == "ulw" ||
                 word == "ulth" || word == "ulwave" || word == "uldashd" || word == "uldashdd")
            chars.underline = on;
        else if (word == "ulnone")
            chars.underline = false;
        else if (word == "fs") {
            // Zero and negative sizes are ignored; others are held between 1 and 400 points.
            if (parameter && *parameter > 0) chars.halfPoints = Clamp(*parameter, 2, 800);
        } else if (word == "cf") {
            // The index is kept even when the table has no such entry; CharFormat checks it when
            // the text is written.
            if (parameter) chars.color = Clamp(*parameter, 0, limits_.maxTableEntries);
        } else if (word == "f") {
            if (parameter) chars.font = Clamp(*parameter, 0, 1 << 20);
        } else if (word == "plain") {
            chars = CharState();
        } else if (word == "pard") {
            para = ParaState();
        } else if (word == "ql")
            para.alignment = Qt::AlignLeft;
        else if (word == "qr")
            para.alignment = Qt::AlignRight;
        else if (word == "qc")
            para.alignment = Qt::AlignHCenter;
        else if (word == "qj")
            para.alignment = Qt::AlignJustify;
        else if (word == "li")
            para.leftTwips = Clamp(parameter.value_or(0), -kMaxTwips, kMaxTwips);
        else if (word == "ri")
            para.rightTwips = Clamp(parameter.value_or(0), -kMaxTwips, kMaxTwips);
        else if (word == "fi")
            para.firstTwips = Clamp(parameter.value_or(0), -kMaxTwips, kMaxTwips);
        else if (word == "sb")
            para.beforeTwips = Clamp(parameter.value_or(0), 0, kMaxTwips);
        else if (word == "sa")
            para.afterTwips = Clamp(parameter.value_or(0), 0, kMaxTwips);
        else if (word == "emdash")
            Text(QChar(0x2014));
        else if (word == "endash")
            Text(QChar(0x2013));
        else if (word == "bullet")
            Text(QChar(0x2022));
        else if (word == "lquote")
            Text(QChar(0x2018));
        else if (word == "rquote")
            Text(QChar(0x2019));
        else if (word == "ldblquote")
            Text(QChar(0x201C));
        else if (word == "rdblquote")
            Text(QChar(0x201D));
        else if (word == "emspace" || word == "enspace" || word == "qmspace")
            Text(QChar(' '));
        else if (word == "ansi")
            documentCodePage_ = 1252;
        else if (word == "mac")
            documentCodePage_ = 10000;
        else if (word == "pc")
            documentCodePage_ = 437;
        else if (word == "pca")
            documentCodePage_ = 850;
        else if (word == "ansicpg") {
            // The range test makes the cast to int exact, and a page that ICU cannot open leaves
            // the former one in force.
            if (parameter && *parameter > 0 && *parameter < 100000 &&
                decoders_.IsKnown(static_cast<int>(*parameter)))
                documentCodePage_ = static_cast<int>(*parameter);
        } else if (word == "deff") {
            if (parameter) defaultFont_ = Clamp(*parameter, 0, 1 << 20);
        } else if (word == "fonttbl") {
            state_.destination = Destination::FontTable;
            fontEntry_.reset();
        } else if (word == "colortbl") {
            state_.destination = Destination::ColorTable;
            haveComponent_ = false;
            red_ = green_ = blue_ = 0;
        } else if (IsSkippedDestination(word)) {
            state_.destination = Destination::Skip;
        }
    }

    // Groups whose text is not part of the body. An unknown word not listed here is ignored on its
    // own while its group's text is still shown; for a field, the instruction is dropped but the
    // result appears.
    static bool IsSkippedDestination(std::string_view word) {
        static constexpr std::string_view kSkipped[] = {"stylesheet",   "info",
                                                        "pict",         "header",
                                                        "headerl",      "headerr",
                                                        "headerf",      "footer",
                                                        "footerl",      "footerr",
                                                        "footerf",      "footnote",
                                                        "object",       "fldinst",
                                                        "listtable",    "listoverridetable",
                                                        "revtbl",       "rsidtbl",
                                                        "generator",    "xmlnstbl",
                                                        "themedata",    "colorschememapping",
                                                        "latentstyles", "datastore",
                                                        "nonshppict",   "filetbl",
                                                        "private",      "annotation",
                                                        "atnid",        "atnauthor",
                                                        "bkmkstart",    "bkmkend",
                                                        "txe",          "xe",
                                                        "tc",           "template",
                                                        "comment",      "doccomm",
                                                        "userprops",    "shpinst"};
        return std::find(std::begin(kSkipped), std::end(kSkipped), word) != std::end(kSkipped);
    }

    void FontTableWord(std::string_view word, std::optional<std::int64_t> parameter) {
        if (word == "f" && parameter) {
            // A new \f closes the entry before it, so fonts listed without separators do not run
            // together.
            EndFontEntry();
            fontEntry_ = Clamp(*parameter, 0, 1 << 20);
            fontNameBytes_.clear();
            fontCodePage_ = 0;
        } else if (word == "fcharset" && parameter) {
            fontCodePage_ = CodePageOfCharset(*parameter);
        } else if (word == "cpg" && parameter && *parameter > 0 && *parameter < 100000 &&
                   decoders_.IsKnown(static_cast<int>(*parameter))) {
            // When both are given, the later of \fcharset and \cpg decides.
            fontCodePage_ = static_cast<int>(*parameter);
        }
    }

    void EndFontEntry() {
        if (!fontEntry_) return;
        // A full table takes no new font numbers, but a number already present can still be
        // redefined.
        if (static_cast<int>(fonts_.size()) < limits_.maxTableEntries || fonts_.count(*fontEntry_) != 0) {
            const int page = fontCodePage_ != 0 ? fontCodePage_ : documentCodePage_;
            // The name is decoded with the document's page if the font has none, yet 0 is stored,
            // so that CodePage still looks up the document's page when text uses the font.
            fonts_[*fontEntry_] = {decoders_.Decode(fontNameBytes_, page).trimmed(), fontCodePage_};
        }
        fontEntry_.reset();
        fontNameBytes_.clear();
    }

    void TextByte(std::uint8_t byte) {
        // The fallback count is checked first, so a dropped byte is counted whatever the group's
        // destination.
        if (ConsumeSkippedCharacter() || Skipping()) return;
        switch (state_.destination) {
            case Destination::FontTable:
                if (byte == ';') {
                    EndFontEntry();
                } else if (fontEntry_ && fontNameBytes_.size() < 256) {
                    // Bytes before the first \f belong to no entry and are ignored; a name stops
                    // growing at 256 bytes.
                    fontNameBytes_.append(static_cast<char>(byte));
                }
                return;
            case Destination::ColorTable:
                if (byte == ';' && static_cast<int>(colors_.size()) < limits_.maxTableEntries) {
                    // Each semicolon closes one entry. In \colortbl;\red255\green0\blue0; the
                    // first is empty and becomes index 0, the automatic colour, and red becomes
                    // index 1, which \cf1 selects.
                    colors_.push_back(haveComponent_ ? std::optional<QColor>(QColor(red_, green_, blue_))
                                                     : std::nullopt);
                    haveComponent_ = false;
                    red_ = green_ = blue_ = 0;
                }
                return;
            case Destination::Skip:
                return;
            case Destination::Text:
                break;
        }
        const int page = CodePage();
        // Bytes are decoded together as long as page and format stay the same, because a character
        // in pages such as 932 can span two bytes; decoding them one at a time would break it.
        if (!pendingBytes_.isEmpty() && (page != pendingPage_ || !(state_.chars == pendingBytesFormat_)))
            FlushBytes();
        pendingBytes_.append(static_cast<char>(byte));
        pendingPage_ = page;
        pendingBytesFormat_ = state_.chars;
    }

    void Text(QChar character) {
        if (Skipping() || state_.destination != Destination::Text) return;
        // Bytes read earlier must be decoded before this character is added, or it would overtake
        // them.
        FlushBytes();
        Append(QString(character), state_.chars);
    }

    void Paragraph() {
        if (Skipping() || state_.destination != Destination::Text) return;
        // Reaching the limit ends the parse. The text collected so far is still written by the end
        // of Run, and the rest is dropped.
        if (paragraphs_ >= limits_.maxParagraphs) {
            done_ = true;
            return;
        }
        FlushBytes();
        FlushText();
        // The format is applied when the paragraph ends, because \qc or \li may come after its
        // first text. The new block starts with the same format until its own end replaces it.
        cursor_.setBlockFormat(BlockFormat());
        cursor_.insertBlock();
        ++paragraphs_;
    }

    int CodePage() const {
        // Text without a \f uses the font named by \deff, here and in CharFormat alike.
        const int font = state_.chars.font >= 0 ? state_.chars.font : defaultFont_;
        auto found = fonts_.find(font);
        if (found != fonts_.end() && found->second.codePage != 0) return found->second.codePage;
        return documentCodePage_;
    }

    void FlushBytes() {
        if (pendingBytes_.isEmpty()) return;
        const QString decoded = decoders_.Decode(pendingBytes_, pendingPage_);
        pendingBytes_.clear();
        // Uses the format saved with the bytes, since state_ may have changed since they were
        // read.
        Append(decoded, pendingBytesFormat_);
    }

    void Append(const QString& text, const CharState& format) {
        if (text.isEmpty()) return;
        // Text of the same format is gathered into one insertion, which also brings together
        // surrogate halves that arrive separately.
        if (!pendingText_.isEmpty() && !(format == pendingFormat_)) FlushText();
        pendingFormat_ = format;
        pendingText_ += text;
    }

    void FlushText() {
        if (pendingText_.isEmpty()) return;
        // A surrogate without its partner would be an invalid character in the document.
        for (qsizetype i = 0; i < pendingText_.size(); ++i) {
            const QChar c = pendingText_[i];
            // A proper pair is stepped over as a whole; a half left alone is replaced in place, so
            // the length does not change.
            if (c.isHighSurrogate() && i + 1 < pendingText_.size() && pendingText_[i + 1].isLowSurrogate()) {
                ++i;
            } else if (c.isSurrogate()) {
                pendingText_[i] = QChar::ReplacementCharacter;
            }
        }
        cursor_.insertText(pendingText_, CharFormat(pendingFormat_));
        pendingText_.clear();
    }

    QTextCharFormat CharFormat(const CharState& chars) const {
        QTextCharFormat format;
        format.setFontWeight(chars.bold ? QFont::Bold : QFont::Normal);
        format.setFontItalic(chars.italic);
        format.setFontUnderline(chars.underline);
        format.setFontStrikeOut(chars.strike);
        format.setFontPointSize(chars.halfPoints / 2.0);
        const int font = chars.font >= 0 ? chars.font : defaultFont_;
        auto found = fonts_.find(font);
        if (found != fonts_.end() && !found->second.name.isEmpty())
            format.setFontFamilies(QStringList{found->second.name});
        // Index 0, an index beyond the table and an empty entry set no colour, so the text keeps
        // the view's own.
        if (chars.color > 0 && chars.color < static_cast<int>(colors_.size()) && colors_[chars.color])
            format.setForeground(*colors_[chars.color]);
        return format;
    }

    QTextBlockFormat BlockFormat() const {
        // Twips to the document's pixels at 96 per inch.
        auto pixels = [](int twips) { return twips / 15.0; };
        const ParaState& para = state_.para;
        QTextBlockFormat format;
        format.setAlignment(para.alignment);
        format.setLeftMargin(pixels(para.leftTwips));
        format.setRightMargin(pixels(para.rightTwips));
        format.setTextIndent(pixels(para.firstTwips));
        format.setTopMargin(pixels(para.beforeTwips));
        format.setBottomMargin(pixels(para.afterTwips));
        // A hanging indent stops its first line's tab where the other lines begin, as word processors do.
        QList<QTextOption::Tab> tabs;
        for (int twips : para.tabTwips)
            tabs.append(QTextOption::Tab(pixels(twips), QTextOption::LeftTab));
        // For \li720\fi-360 the block gets a left margin of 48 pixels, a first-line indent of -24
        // and a tab at 48.
        if (para.firstTwips < 0 && para.leftTwips > 0 && para.tabTwips.empty())
            tabs.append(QTextOption::Tab(pixels(para.leftTwips), QTextOption::LeftTab));
        if (!tabs.isEmpty()) format.setTabPositions(tabs);
        return format;
    }

    const char* p_;
    const char* end_;
    const RtfReader::Limits& limits_;
    QTextCursor cursor_;
    Decoders decoders_;

    bool started_ = false;
    bool done_ = false;
    // States of the enclosing groups, outermost first; state_ is the current one and is not on the
    // stack.
    std::vector<GroupState> stack_;
    GroupState state_;
    int overflowDepth_ = 0;
    int skipCount_ = 0;

    int documentCodePage_ = kDefaultCodePage;
    int defaultTabTwips_ = 720;
    int defaultFont_ = 0;
    std::map<int, FontEntry> fonts_;
    // The font number being read, empty between entries. It lies outside GroupState, so it
    // survives the nested groups within an entry.
    std::optional<int> fontEntry_;
    QByteArray fontNameBytes_;
    int fontCodePage_ = 0;
    // Entries without a value stand for the automatic colour and keep the later indices right.
    std::vector<std::optional<QColor>> colors_;
    int red_ = 0;
    int green_ = 0;
    int blue_ = 0;
    bool haveComponent_ = false;

    QByteArray pendingBytes_;
    int pendingPage_ = kDefaultCodePage;
    CharState pendingBytesFormat_;
    QString pendingText_;
    CharState pendingFormat_;
    // Starts at 1 because a new QTextDocument already holds one empty block.
    int paragraphs_ = 1;
};

bool StartsAsRtf(QByteArrayView bytes) {
    qsizetype i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    // After the loop i is at most the size, so the slice is valid; empty or blank input simply
    // does not match.
    return bytes.sliced(i).startsWith(QByteArrayView("{\\rtf"));
}

}  // namespace

// The temporary Limits lives until the call returns, which covers the parser's reference to it.
std::unique_ptr<QTextDocument> RtfReader::Read(QByteArrayView bytes) { return Read(bytes, Limits()); }

std::unique_ptr<QTextDocument> RtfReader::Read(QByteArrayView bytes, const Limits& limits) {
    // Null means that the input was refused as a whole. Input that starts as RTF but breaks off
    // later still gives a document with what was read.
    if (static_cast<std::size_t>(bytes.size()) > limits.maxBytes || !StartsAsRtf(bytes)) return nullptr;
    auto document = std::make_unique<QTextDocument>();
    // Switched off before parsing, so that the many insertions do not build up an undo history.
    document->setUndoRedoEnabled(false);
    Parser(bytes, limits, *document).Run();
    return document;
}
