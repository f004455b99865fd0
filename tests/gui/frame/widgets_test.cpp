// Number fields, widget makers, FXString conversions and the progress throttle.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/platform.h"
#include "gui/frame/widgets.h"
#include "gui_test_util.h"

using guitest::App;
using guitest::Owner;

namespace {

TEST(NumberFields, ThirtyTwoBitTable)
{
    struct Case {
        const char* text;
        uint32_t min, max;
        bool ok;
        uint32_t value;  // stored also on failure
    } cases[] = {
        {" 42 ", 1, 100, true, 42},
        {"\t7\t", 0, 10, true, 7},
        {"0", 0, 5, true, 0},
        {"0", 1, 5, false, 0},
        {"101", 1, 100, false, 101},
        {"12x", 0, 100, true, 12},
        {"4294967294", 0, 0xFFFFFFFFu, true, 4294967294u},
        {"4294967295", 0, 0xFFFFFFFFu, false, 4294967295u},
        // Too large: never wrapped into a small number that passes the range.
        {"4294967296", 0, 0xFFFFFFFFu, false, 0xFFFFFFFFu},
        {"4294967297", 0, 100, false, 0xFFFFFFFFu},
        {"99999999999999999999999", 0, 0xFFFFFFFEu, false, 0xFFFFFFFFu},
        // Signs are refused, never read as huge or negative values.
        {"-2", 0, 0xFFFFFFFEu, false, 0},
        {"+5", 0, 10, false, 0},
        {"x", 0, 10, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t value = 12345;
        EXPECT_EQ(Ui_ParseFieldUInt32(c.text, &value, c.min, c.max), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    uint32_t untouched = 77;
    EXPECT_FALSE(Ui_ParseFieldUInt32("   ", &untouched, 0, 10));
    EXPECT_FALSE(Ui_ParseFieldUInt32("", &untouched, 0, 10));
    EXPECT_EQ(untouched, 77u);
}

TEST(NumberFields, SixtyFourBitTable)
{
    struct Case {
        const char* text;
        uint64_t min, max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"4294967296", 0, UINT64_MAX, true, 4294967296ull},
        {"18446744073709551614", 0, UINT64_MAX, true, 18446744073709551614ull},
        {"18446744073709551615", 0, UINT64_MAX, false, UINT64_MAX},
        {"18446744073709551616", 0, UINT64_MAX, false, UINT64_MAX},
        {"3", 4, 0x3FFFFFFFFFFFFFull, false, 3},
        {"4", 4, 0x3FFFFFFFFFFFFFull, true, 4},
        {"-1", 0, UINT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t value = 9;
        EXPECT_EQ(Ui_ParseFieldUInt64(c.text, &value, c.min, c.max), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(NumberFields, FailureFocusesAndSelectsTheField)
{
    FXDialogBox dialog(Owner(), "fields", DECOR_TITLE, 0, 0, 300, 200);
    FXTextField* other = Ui_CreateTextField(&dialog, 1, 1, 8, 2);
    FXTextField* field = Ui_CreateNumberField(&dialog, 1, 4, 8, 2);
    dialog.create();
    dialog.show();
    other->setFocus();
    field->setText("-2");
    uint32_t value = 5;
    EXPECT_FALSE(Ui_GetFieldUInt32(field, &value, 0, 100));
    EXPECT_EQ(dialog.getFocus(), field);
    EXPECT_TRUE(field->isPosSelected(0));
    EXPECT_TRUE(field->isPosSelected(1));
    other->setFocus();
    field->setText("  64 ");
    uint64_t wide = 0;
    EXPECT_TRUE(Ui_GetFieldUInt64(field, &wide, 1, 64));
    EXPECT_EQ(wide, 64u);
    EXPECT_EQ(dialog.getFocus(), other);
    Ui_SetFieldUInt64(field, 18446744073709551615ull);
    EXPECT_STREQ(field->getText().text(), "18446744073709551615");
    Ui_SetFieldUInt32(field, 4294967295u);
    EXPECT_STREQ(field->getText().text(), "4294967295");
    dialog.hide();
}

TEST(WidgetMakers, PlaceInLayoutUnitsWithTheirOptions)
{
    App();
    Ui_SetLayoutUnitsFromSize(90);  // 12 x 11 pixels
    FXDialogBox dialog(Owner(), "makers", DECOR_TITLE, 0, 0, 600, 400);
    FXPacker* frame = new FXPacker(&dialog, LAYOUT_EXPLICIT, 0, 0, 600, 400);
    FXLabel* empty = Ui_CreateLabel(frame, -1, 1, 2, 10, 2);
    FXLabel* top = Ui_CreateTopLabel(frame, 26, 1, 4, 30, 3);
    FXButton* button = Ui_CreateButton(frame, 9, &dialog, 62, 3, 7, 7, 2);
    FXButton* def = Ui_CreateDefaultButton(frame, 2, &dialog, 61, 12, 7, 7, 2);
    FXRadioButton* radio = Ui_CreateRadioButton(frame, -1, &dialog, 63, 2, 10, 5, 2);
    FXCheckButton* check = Ui_CreateCheckButton(frame, 19, &dialog, 64, 8, 10, 15, 2);
    FXTextField* pass = Ui_CreatePasswordField(frame, 1, 13, 10, 2);
    FXHorizontalSeparator* sep = Ui_CreateSeparator(frame, 5, 300, 200);
    dialog.create();
    dialog.show();
    guitest::Pump(50);

    EXPECT_TRUE(empty->getText().empty());
    EXPECT_EQ(empty->getX(), 12);
    EXPECT_EQ(empty->getY(), 22);
    EXPECT_EQ(empty->getWidth(), 120);
    EXPECT_EQ(empty->getHeight(), 22);
    EXPECT_EQ(top->getJustify() & (JUSTIFY_LEFT | JUSTIFY_TOP),
              (FXuint)(JUSTIFY_LEFT | JUSTIFY_TOP));
    EXPECT_STREQ(button->getText().text(), "Next >");  // the "&" marks the hot key
    EXPECT_EQ(button->getSelector(), 62u);
    EXPECT_EQ(button->getTarget(), &dialog);
    EXPECT_EQ(button->getX(), 36);
    EXPECT_EQ(button->getWidth(), 84);
    EXPECT_TRUE(def->getButtonStyle() & BUTTON_DEFAULT);
    EXPECT_TRUE(def->getButtonStyle() & BUTTON_INITIAL);
    // Radio and check buttons sit in a frame of exactly their place.
    FXWindow* radioFrame = radio->getParent();
    EXPECT_EQ(radioFrame->getX(), 24);
    EXPECT_EQ(radioFrame->getY(), 110);
    EXPECT_EQ(radioFrame->getWidth(), 60);
    EXPECT_EQ(radioFrame->getHeight(), 22);
    EXPECT_TRUE(radio->getText().empty());
    EXPECT_EQ(check->getParent()->getWidth(), 180);
    EXPECT_EQ(check->getSelector(), 64u);
    EXPECT_TRUE(pass->getTextStyle() & TEXTFIELD_PASSWD);
    // The separator takes pixels.
    EXPECT_EQ(sep->getX(), 5);
    EXPECT_EQ(sep->getY(), 300);
    EXPECT_EQ(sep->getWidth(), 200);
    EXPECT_EQ(sep->getHeight(), 2);
    dialog.hide();
    Ui_ComputeLayoutUnits(App());
}

// ---- Texts that fit their place ----------------------------------------------------------------

// The text with its line breaks removed, and with them taken as blanks (runs of one).
std::string WithoutBreaks(const FXString& text)
{
    std::string out;
    for (FXint i = 0; i < text.length(); ++i)
        if (text[i] != '\n') out += text[i];
    return out;
}

// Wrapping at the default font and at 14 points: every line fits, nothing is lost or changed
// but the breaks, a sentence breaks at blanks (and loses only them), a path after "/", a word
// without either at a character boundary (a character of several bytes stays whole), and a
// text that fits stays as it is.
TEST(FittedTexts, WrapBreaksAtBlanksThenSlashesThenCharacters)
{
    guitest::AtDefaultAnd14Points([](FXuint decipoints) {
        const FXFont* font = App()->getNormalFont();
        const FXint width = Ui_ScaleX(20);
        const std::string where = std::to_string(decipoints / 10) + " pt";
        std::string path = "/srv";
        for (int i = 0; i < 8; ++i) path += "/folder" + std::to_string(i) + std::string(12, 'x');
        path += "/disk.vmdk";
        std::string umlauts;
        for (int i = 0; i < 80; ++i) umlauts += "\xC3\xA4";  // a with diaeresis
        const struct {
            std::string text;
            char breaks;  // ' ': at blanks, '/': after slashes, 0: anywhere
        } rows[] = {
            {"The first line is short.\nThe second line holds many words, far more than fit the "
             "width of twenty layout units at this font.",
             ' '},
            {path, '/'},
            {std::string(200, 'w'), 0},
            {umlauts, 0},
        };
        for (const auto& r : rows) {
            const FXString wrapped = Ui_WrapText(font, r.text.c_str(), width);
            guitest::ExpectLinesFit(font, wrapped, width, where);
            EXPECT_GT(wrapped.contains('\n'), r.text.find('\n') == std::string::npos ? 0 : 1)
                << where << ": " << r.text;
            EXPECT_TRUE(FXString(wrapped).validate(wrapped.length()) == wrapped.length());
            if (r.breaks == ' ') {
                EXPECT_EQ(guitest::Unwrapped(wrapped), guitest::Unwrapped(r.text.c_str())) << where;
            } else {
                EXPECT_EQ(WithoutBreaks(wrapped), r.text) << where;
            }
            if (r.breaks == '/') {
                for (FXint i = 0; i < wrapped.length(); ++i)
                    if (wrapped[i] == '\n') {
                        EXPECT_EQ(wrapped[i - 1], '/') << where << ": " << wrapped.text();
                    }
            }
            if (r.text == umlauts) {
                // Each line holds whole characters: valid UTF-8 of an even number of bytes.
                for (FXint i = 0, start = 0; i <= wrapped.length(); ++i)
                    if (i == wrapped.length() || wrapped[i] == '\n') {
                        EXPECT_EQ((i - start) % 2, 0) << where;
                        start = i + 1;
                    }
            }
        }
        const FXString fits = "Short enough.\nAlso short.";
        EXPECT_EQ(Ui_WrapText(font, fits, width), fits);
    });
}

// Shortening in the middle keeps the start and the end, puts "..." between them and fits; a
// text that fits is not touched. A label of one line shortens a path so, a label of several
// lines wraps it when the lines are enough, and the whole text is the tip only when the label
// shows less than all of it.
TEST(FittedTexts, ShortenedInTheMiddleWithTheWholeTextAsTip)
{
    guitest::AtDefaultAnd14Points([](FXuint decipoints) {
        const std::string where = std::to_string(decipoints / 10) + " pt";
        const FXFont* font = App()->getNormalFont();
        std::string path = "/home/user";
        for (int i = 0; i < 10; ++i) path += "/images-" + std::to_string(i);
        path += "/system disk.vhd";
        const FXint width = Ui_ScaleX(25);
        const FXString shortened = Ui_ShortenMiddle(font, path.c_str(), width);
        EXPECT_LE(font->getTextWidth(shortened), width) << where;
        const std::string s = shortened.text();
        const size_t dots = s.find("...");
        ASSERT_NE(dots, std::string::npos) << where << ": " << s;
        EXPECT_GT(dots, 5u) << s;
        EXPECT_EQ(path.compare(0, dots, s, 0, dots), 0) << s;
        const std::string tail = s.substr(dots + 3);
        EXPECT_GT(tail.size(), 5u) << s;
        EXPECT_EQ(path.compare(path.size() - tail.size(), tail.size(), tail), 0) << s;
        EXPECT_EQ(Ui_ShortenMiddle(font, "/short.vhd", width), FXString("/short.vhd"));

        FXDialogBox dialog(guitest::Owner(), "labels", DECOR_TITLE, 0, 0, 800, 600);
        FXPacker* frame = new FXPacker(&dialog, LAYOUT_EXPLICIT, 0, 0, 800, 600);
        FXLabel* one = Ui_CreateTopLabel(frame, -1, 1, 1, 25, 2);
        FXLabel* several = Ui_CreateTopLabel(frame, -1, 1, 4, 25, 12);
        EXPECT_FALSE(Ui_SetLabelFitted(one, path.c_str())) << where;
        guitest::ExpectLabelTextFits(one, where);
        EXPECT_EQ(one->getText().find('\n'), -1) << where;
        EXPECT_STREQ(one->getTipText().text(), path.c_str());
        EXPECT_TRUE(Ui_SetLabelFitted(several, path.c_str())) << where;
        guitest::ExpectLabelTextFits(several, where);
        EXPECT_EQ(WithoutBreaks(several->getText()), path) << where;
        EXPECT_TRUE(several->getTipText().empty()) << where;
        // Too many lines for the label: the path in the middle of a sentence gives way.
        const std::string sentence = "The parent image " + path + path + path + " is missing.";
        EXPECT_FALSE(Ui_SetLabelFitted(several, sentence.c_str())) << where;
        guitest::ExpectLabelTextFits(several, where);
        const std::string shown = several->getText().text();
        EXPECT_EQ(shown.rfind("The parent image\n/home/user/images-0/", 0), 0u) << shown;
        EXPECT_EQ(shown.compare(shown.size() - 12, 12, " is missing."), 0) << shown;
        EXPECT_STREQ(several->getTipText().text(), sentence.c_str());
        // A text that fits shows whole, without a tip left from before.
        EXPECT_TRUE(Ui_SetLabelFitted(one, "/short.vhd"));
        EXPECT_STREQ(one->getText().text(), "/short.vhd");
        EXPECT_TRUE(one->getTipText().empty());
    });
}

// ---- Conversions -------------------------------------------------------------------------------

TEST(Conversions, BetweenFXStringAndTextViews)
{
    // "日本" in Shift_JIS.
    const char sjis[] = "\x93\xfa\x96\x7b";
    FXString text;
    Ui_CStringToFXString(&text, sjis, TEXT_ENC_SJIS);
    EXPECT_STREQ(text.text(), "\xE6\x97\xA5\xE6\x9C\xAC");

    TextView view = {nullptr, 0};
    void* block = nullptr;
    ASSERT_TRUE(Ui_FXStringToText(text, &view, &block, TEXT_ENC_UTF16LE));
    ASSERT_EQ(view.length, 4u);
    EXPECT_EQ(memcmp(view.data, "\xE5\x65\x2C\x67", 4), 0);
    FXString back;
    Ui_TextToFXString(&back, view, TEXT_ENC_UTF16LE);
    EXPECT_EQ(back, text);

    // UTF-8 points at the FXString itself and leaves the slot alone.
    void* kept = block;
    ASSERT_TRUE(Ui_FXStringToText(text, &view, &block, TEXT_ENC_UTF8));
    EXPECT_EQ((const char*)view.data, text.text());
    EXPECT_EQ(block, kept);

    // A text that Shift_JIS cannot hold fails and changes nothing.
    FXString euro = "\xE2\x82\xAC";
    TextView before = view;
    EXPECT_FALSE(Ui_FXStringToText(euro, &view, &block, TEXT_ENC_SJIS));
    EXPECT_EQ(view.data, before.data);
    EXPECT_EQ(block, kept);
    Mem_Free(block);

    // Failures give empty texts.
    FXString out = "old";
    TextView badUtf16 = {(const uint8_t*)"\x00\xD8", 2};  // a lone surrogate
    Ui_TextToFXString(&out, badUtf16, TEXT_ENC_UTF16LE);
    EXPECT_TRUE(out.empty());
    out = "old";
    Ui_CStringToFXString(&out, "\x81", TEXT_ENC_SJIS);
    EXPECT_TRUE(out.empty());
}

TEST(Conversions, HolderKeepsItsOwnText)
{
    FXStringText holder;
    {
        FXString path = "/tmp/some image.vmdk";
        Ui_InitFXStringTextUtf8(&holder, path);
        path = "changed";
    }
    EXPECT_EQ(std::string((const char*)holder.view.data, holder.view.length),
              "/tmp/some image.vmdk");

    Ui_InitFXStringText(&holder, "abc", TEXT_ENC_UTF32BE);
    ASSERT_EQ(holder.view.length, 12u);
    EXPECT_EQ(memcmp(holder.view.data, "\0\0\0a\0\0\0b\0\0\0c", 12), 0);
    void* block = holder.block;
    ASSERT_NE(block, nullptr);
    // A failed conversion keeps the old block and shows the empty text.
    EXPECT_FALSE(Ui_ConvertFXStringText(&holder, "\xE2\x82\xAC", TEXT_ENC_SJIS));
    EXPECT_EQ(holder.block, block);
    EXPECT_EQ(holder.view.length, 0u);
    ASSERT_NE(holder.view.data, nullptr);
    // Converting also copies UTF-8 into a terminated block.
    EXPECT_TRUE(Ui_ConvertFXStringText(&holder, "xyz", TEXT_ENC_UTF8));
    EXPECT_NE(holder.block, block);
    EXPECT_EQ(holder.view.data[3], 0);
    // Failed non-UTF-8 set: a NULL view.
    EXPECT_FALSE(Ui_SetFXStringText(&holder, "\xE2\x82\xAC", TEXT_ENC_SJIS));
    EXPECT_EQ(holder.view.data, nullptr);
    EXPECT_EQ(holder.view.length, 0u);
}

// ---- Progress throttle -------------------------------------------------------------------------

const uint64_t kMs = 10000;  // ticks of 100 ns

TEST(ProgressThrottle, EdgesAndSpacing)
{
    uint64_t clock = 0;
    uint64_t t = 133000000000000000ull;
    EXPECT_TRUE(Ui_ShouldPostProgressAt(0, 100, &clock, t));
    EXPECT_EQ(clock, t);
    EXPECT_FALSE(Ui_ShouldPostProgressAt(5, 100, &clock, t + kMs / 2));
    // Start and end are always posted.
    EXPECT_TRUE(Ui_ShouldPostProgressAt(0, 100, &clock, t + kMs / 2 + 1));
    EXPECT_TRUE(Ui_ShouldPostProgressAt(100, 100, &clock, t + kMs / 2 + 2));
    uint64_t last = clock;
    EXPECT_FALSE(Ui_ShouldPostProgressAt(6, 100, &clock, last + kMs - 1));
    EXPECT_EQ(clock, last);
    EXPECT_TRUE(Ui_ShouldPostProgressAt(7, 100, &clock, last + kMs));
}

TEST(ProgressThrottle, AFastProducerStillPostsEveryMillisecond)
{
    // One call every 10 microseconds for 200 ms: measured from the last post, a post is due
    // once a millisecond; measured from the previous call, never.
    uint64_t clock = 0;
    uint64_t t = 133000000000000000ull;
    int posts = 0;
    uint64_t lastPost = 0;
    uint64_t longestGap = 0;
    const uint64_t total = 20000;
    for (uint64_t done = 0; done <= total; ++done, t += 100) {
        if (Ui_ShouldPostProgressAt(done, total, &clock, t)) {
            if (posts > 0 && t - lastPost > longestGap) longestGap = t - lastPost;
            lastPost = t;
            ++posts;
        }
    }
    EXPECT_GE(posts, 199);
    EXPECT_LE(longestGap, kMs);
}

TEST(ProgressThrottle, RealClock)
{
    uint64_t a = Ui_ProgressClockNow();
    // 2024-01-01 in ticks since 1601.
    EXPECT_GT(a, 133485408000000000ull);
    uint64_t clock = 0;
    EXPECT_TRUE(Ui_ShouldPostProgress(0, 10, &clock));
    EXPECT_FALSE(Ui_ShouldPostProgress(1, 10, &clock));
    usleep(1500);
    EXPECT_TRUE(Ui_ShouldPostProgress(2, 10, &clock));
}

}  // namespace
