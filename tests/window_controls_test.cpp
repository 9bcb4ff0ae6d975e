// The standard controls as the dialogs use them: selection by prefix, change
// notifications, radio groups, tree order, tab pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/dialog_driver.h"
#include "platform/win32.h"
#include "tests/window_template_builder.h"

namespace {

// Every WM_COMMAND and WM_NOTIFY the test dialog received.
struct Heard {
    int Id;
    int Code;
    std::u16string Text;  // the control's text when the notification came
};

// Global because the dialog procedure is a plain callback with no link to the fixture. SetUp
// empties it, and tests clear it again midway to separate one phase from the next.
std::vector<Heard> g_heard;

INT_PTR CALLBACK ListeningProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only a control's notification carries a window handle in lParam, and the text below is read
    // through that handle.
    if (message == WM_COMMAND && lParam != 0) {
        WCHAR text[256] = {};
        GetWindowTextW((HWND)lParam, text, 256);
        g_heard.push_back({LOWORD(wParam), HIWORD(wParam), std::u16string(text)});
        return TRUE;
    }
    if (message == WM_NOTIFY) {
        const NMHDR* header = (const NMHDR*)lParam;
        // The notification code is unsigned in NMHDR and is stored as int, so tests cast constants
        // such as TVN_SELCHANGEDW the same way before comparing.
        g_heard.push_back({(int)header->idFrom, (int)header->code, u""});
        return TRUE;
    }
    // TRUE for WM_INITDIALOG lets the dialog manager set the initial focus; FALSE for the rest
    // leaves them to default processing.
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

class ControlsTest : public testing::Test {
protected:
    void SetUp() override {
        g_heard.clear();
        NbkUseScriptedDriver();
    }
    void TearDown() override {
        if (dialog_ != nullptr) DestroyWindow(dialog_);
        // A script step that could not be carried out fails the test here, even if its own checks
        // passed. A test that provokes such an error on purpose has to select the scripted driver
        // afresh before it ends.
        EXPECT_EQ(0u, NbkScriptErrorCount()) << FirstScriptError();
        NbkUseCancellingDriver();
    }
    // A modeless dialog from the builder's template, listening to its controls.
    HWND Open(TemplateBuilder& layout) {
        // The handle is kept for TearDown, which destroys only the latest dialog. A test that
        // opens several must destroy each one before opening the next.
        dialog_ = CreateDialogIndirectParamW(nullptr, layout.Template(), nullptr, ListeningProc, 0);
        return dialog_;
    }
    static std::string FirstScriptError() {
        char text[512] = {};
        NbkScriptError(0, text, sizeof(text));
        return text;
    }
    HWND dialog_ = nullptr;
};

std::u16string ItemText(HWND combo, LRESULT index) {
    LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, (WPARAM)index, 0);
    if (length < 0) return u"<none>";
    std::u16string text((size_t)length + 1, u'\0');
    SendMessageW(combo, CB_GETLBTEXT, (WPARAM)index, (LPARAM)text.data());
    text.resize((size_t)length);
    return text;
}

TEST_F(ControlsTest, ComboSelectsTheFirstItemBeginningWithTheTextIgnoringCase) {
    TemplateBuilder layout(u"Lists");
    layout.Add(u"ComboBox", u"", 10, CBS_DROPDOWNLIST | WS_VISIBLE | WS_TABSTOP);
    HWND combo = GetDlgItem(Open(layout), 10);
    ASSERT_NE(nullptr, combo);
    // The combo box has no CBS_SORT, so the items keep this order and the indices 0 to 3 expected
    // below follow from it.
    for (const char16_t* name : {u"DEFAULT", u"Home", u"office", u"Office Guest"})
        SendMessageW(combo, CB_ADDSTRING, 0, (LPARAM)name);
    // The search begins at the item after Start and wraps round; -1 begins at the top. "office"
    // after 2 tries item 3 first and finds Office Guest, while after 3 it wraps through 0 and 1
    // and finds item 2. "Homes" fails because the item must begin with the whole search text, and
    // Home is shorter.
    struct Case {
        const char16_t* Text;
        WPARAM Start;
        LRESULT Expected;
    } cases[] = {
        {u"home", (WPARAM)-1, 1},       {u"OFF", (WPARAM)-1, 2},   {u"office g", (WPARAM)-1, 3},
        {u"d", (WPARAM)-1, 0},          {u"Homes", (WPARAM)-1, CB_ERR}, {u"", (WPARAM)-1, 0},
        {u"office", 2, 3},              {u"office", 3, 2},         {u"default", 3, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        // Each case starts from item 1, so a failed search can be checked to have left that
        // selection alone.
        SendMessageW(combo, CB_SETCURSEL, 1, 0);
        LRESULT found = SendMessageW(combo, CB_SELECTSTRING, c.Start, (LPARAM)c.Text);
        EXPECT_EQ(c.Expected, found) << "case " << i;
        // A failed search leaves the selection as it was.
        EXPECT_EQ(c.Expected == CB_ERR ? 1 : c.Expected, SendMessageW(combo, CB_GETCURSEL, 0, 0));
    }
    EXPECT_EQ(u"Office Guest", ItemText(combo, 3));
    EXPECT_EQ(u"<none>", ItemText(combo, 4));
    // The exact search needs the whole text: "office g" is merely the beginning of Office Guest
    // and fails, while "OFFICE" matches item 2, as case is still ignored.
    EXPECT_EQ(CB_ERR, SendMessageW(combo, CB_FINDSTRINGEXACT, (WPARAM)-1, (LPARAM)u"office g"));
    EXPECT_EQ(2, SendMessageW(combo, CB_FINDSTRINGEXACT, (WPARAM)-1, (LPARAM)u"OFFICE"));

    SendMessageW(combo, CB_SETITEMDATA, 2, 1234);
    EXPECT_EQ(1234, SendMessageW(combo, CB_GETITEMDATA, 2, 0));
    // Index 9 lies past the four items, so nothing is stored and the call reports an error.
    EXPECT_EQ(CB_ERR, SendMessageW(combo, CB_SETITEMDATA, 9, 1));
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    EXPECT_EQ(0, SendMessageW(combo, CB_GETCOUNT, 0, 0));
    EXPECT_EQ(CB_ERR, SendMessageW(combo, CB_GETCURSEL, 0, 0));
    // The program's own selections raise no notification.
    EXPECT_TRUE(g_heard.empty());
}

TEST_F(ControlsTest, SortedListBoxAndAPersonsChoiceNotify) {
    TemplateBuilder layout(u"Lists");
    // LBS_NOTIFY is what makes the list box report a changed selection to its parent; without it
    // the script's choice below would not be heard.
    layout.Add(u"ListBox", u"", 11, LBS_NOTIFY | LBS_SORT | WS_VISIBLE);
    layout.Add(u"ComboBox", u"", 12, CBS_DROPDOWNLIST | WS_VISIBLE);
    HWND dialog = Open(layout);
    HWND list = GetDlgItem(dialog, 11);
    for (const char16_t* name : {u"Charlie CA", u"alpha CA", u"Bravo CA"}) SendMessageW(list, LB_ADDSTRING, 0, (LPARAM)name);
    WCHAR text[64] = {};
    std::vector<std::u16string> order;
    for (int i = 0; i < 3; ++i) {
        SendMessageW(list, LB_GETTEXT, (WPARAM)i, (LPARAM)text);
        order.push_back(text);
    }
    // The sort ignores case. Ordering by character code would put "alpha CA" last, since
    // lower-case letters come after capitals.
    EXPECT_EQ((std::vector<std::u16string>{u"alpha CA", u"Bravo CA", u"Charlie CA"}), order);
    EXPECT_EQ(LB_ERR, SendMessageW(list, LB_GETCURSEL, 0, 0));
    // The valid indices are 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(LB_ERR, SendMessageW(list, LB_GETITEMDATA, 3, 0));

    HWND combo = GetDlgItem(dialog, 12);
    SendMessageW(combo, CB_ADDSTRING, 0, (LPARAM)u"PAP");
    SendMessageW(combo, CB_ADDSTRING, 0, (LPARAM)u"EAP");
    // Two steps are queued here, and the two turns below carry them out in this order. "bravo ca"
    // picks Bravo CA at its sorted position 1, whatever the case.
    NbkScriptSelect(11, u"bravo ca");
    NbkScriptSelect(12, u"EAP");
    NbkDriveOneTurn(dialog);
    NbkDriveOneTurn(dialog);
    EXPECT_EQ(1, SendMessageW(list, LB_GETCURSEL, 0, 0));
    EXPECT_EQ(1, SendMessageW(combo, CB_GETCURSEL, 0, 0));
    // Exactly two entries show that filling the lists raised nothing and that each choice was
    // reported once.
    ASSERT_EQ(2u, g_heard.size());
    EXPECT_EQ(11, g_heard[0].Id);
    EXPECT_EQ(LBN_SELCHANGE, g_heard[0].Code);
    EXPECT_EQ(12, g_heard[1].Id);
    EXPECT_EQ(CBN_SELCHANGE, g_heard[1].Code);
    EXPECT_EQ(u"EAP", g_heard[1].Text);  // a drop-down list shows its selection
}

TEST_F(ControlsTest, EditBoxRaisesChangeForProgrammaticTextAndTyping) {
    TemplateBuilder layout(u"Edits");
    layout.Add(u"Edit", u"", 20, WS_VISIBLE | WS_TABSTOP);
    layout.Add(u"Edit", u"", 21, WS_VISIBLE | ES_PASSWORD);
    HWND dialog = Open(layout);
    SetWindowTextW(GetDlgItem(dialog, 20), u"alice@example");
    SetDlgItemTextW(dialog, 21, u"x");
    SetDlgItemTextW(dialog, 21, u"x");  // the same text again still counts as a change
    std::vector<std::u16string> changes;
    // An edit box can send other notifications as well, such as EN_UPDATE, so the changes are
    // picked out instead of comparing the whole record.
    for (const Heard& heard : g_heard)
        if (heard.Code == EN_CHANGE) changes.push_back(heard.Text);
    EXPECT_EQ((std::vector<std::u16string>{u"alice@example", u"x", u"x"}), changes);

    // Drops the changes made by the program, so that what follows comes from typing alone.
    g_heard.clear();
    NbkScriptType(20, u"bo");
    NbkDriveOneTurn(dialog);
    std::vector<std::u16string> typed;
    for (const Heard& heard : g_heard)
        if (heard.Code == EN_CHANGE) typed.push_back(heard.Text);
    // Clearing the old text, then one change per keystroke.
    EXPECT_EQ((std::vector<std::u16string>{u"", u"b", u"bo"}), typed);
    // Control 21 has ES_PASSWORD and reports its mask character; control 20 lacks the style and
    // reports 0.
    EXPECT_EQ(u'*', SendDlgItemMessageW(dialog, 21, EM_GETPASSWORDCHAR, 0, 0));
    EXPECT_EQ(0, SendDlgItemMessageW(dialog, 20, EM_GETPASSWORDCHAR, 0, 0));
    // Room for three characters and the terminator. "bo" fits whole and returns 2, a count that
    // excludes the terminator.
    WCHAR small[4];
    EXPECT_EQ(2u, GetDlgItemTextW(dialog, 20, small, 4));
    EXPECT_EQ(u"bo", std::u16string(small));
    SetDlgItemTextW(dialog, 20, u"alice");
    EXPECT_EQ(3u, GetDlgItemTextW(dialog, 20, small, 4));  // cut to the buffer, terminated
    EXPECT_EQ(u"ali", std::u16string(small));
}

TEST_F(ControlsTest, AutomaticRadioButtonsCheckOnlyWithinTheirGroup) {
    TemplateBuilder layout(u"Radios");
    // WS_GROUP opens a group that runs until the next control with the same style. The groups are
    // therefore 31 to 33, 34 and 35, then 36 and 37 each alone.
    layout.Add(u"Button", u"A1", 31, BS_AUTORADIOBUTTON | WS_GROUP | WS_VISIBLE);
    layout.Add(u"Button", u"A2", 32, BS_AUTORADIOBUTTON | WS_VISIBLE);
    layout.Add(u"Button", u"A3", 33, BS_AUTORADIOBUTTON | WS_VISIBLE);
    layout.Add(u"Button", u"B1", 34, BS_AUTORADIOBUTTON | WS_GROUP | WS_VISIBLE);
    layout.Add(u"Button", u"B2", 35, BS_AUTORADIOBUTTON | WS_VISIBLE);
    layout.Add(u"Button", u"Check", 36, BS_AUTOCHECKBOX | WS_GROUP | WS_VISIBLE);
    layout.Add(u"Button", u"Off", 37, BS_AUTORADIOBUTTON | WS_GROUP | WS_VISIBLE | WS_DISABLED);
    HWND dialog = Open(layout);
    CheckDlgButton(dialog, 31, BST_CHECKED);
    CheckDlgButton(dialog, 34, BST_CHECKED);
    CheckDlgButton(dialog, 32, BST_CHECKED);  // the program's check leaves the others alone
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(dialog, 31));
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(dialog, 32));

    NbkScriptClick(33);
    NbkScriptClick(36);
    NbkDriveOneTurn(dialog);
    NbkDriveOneTurn(dialog);
    // Clicking 33 clears 31 and 32, which were both checked until then. 34 keeps its check because
    // it belongs to the next group, 35 was never checked, and the click on 36 toggles it on.
    const UINT expected[] = {BST_UNCHECKED, BST_UNCHECKED, BST_CHECKED, BST_CHECKED, BST_UNCHECKED, BST_CHECKED};
    for (int id = 31; id <= 36; ++id) EXPECT_EQ(expected[id - 31], IsDlgButtonChecked(dialog, id)) << id;
    // Two entries for two clicks: the CheckDlgButton calls above sent no notification.
    ASSERT_EQ(2u, g_heard.size());
    EXPECT_EQ(33, g_heard[0].Id);
    EXPECT_EQ(BN_CLICKED, g_heard[0].Code);

    // A person cannot click a disabled button; the script says so.
    NbkScriptClick(37);
    NbkDriveOneTurn(dialog);
    EXPECT_EQ(BST_UNCHECKED, IsDlgButtonChecked(dialog, 37));
    // The refused click is recorded as a script error and leaves the button unchecked. Selecting
    // the driver again afterwards keeps TearDown from counting that error.
    ASSERT_EQ(1u, NbkScriptErrorCount());
    EXPECT_NE(std::string::npos, FirstScriptError().find("disabled"));
    NbkUseScriptedDriver();  // the error was the point
}

HTREEITEM Insert(HWND tree, HTREEITEM parent, HTREEITEM after, const char16_t* text, LPARAM param) {
    TVINSERTSTRUCTW insert = {};
    insert.hParent = parent;
    insert.hInsertAfter = after;
    // The mask names the fields the tree may read; a field set below but left out here would be
    // ignored.
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    insert.item.pszText = (LPWSTR)text;
    insert.item.lParam = param;
    // The parameter also picks one of two images by its parity: 3 gives image 1, 4 gives image 0.
    insert.item.iImage = insert.item.iSelectedImage = (int)param % 2;
    return (HTREEITEM)SendMessageW(tree, TVM_INSERTITEMW, 0, (LPARAM)&insert);
}

// Texts of the tree in the order a person reads it, children indented.
std::u16string Outline(HWND tree, HTREEITEM first, int depth = 0) {
    std::u16string out;
    for (HTREEITEM item = first; item != nullptr;
         item = (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, (LPARAM)item)) {
        WCHAR text[64] = {};
        TVITEMW read = {};
        read.mask = TVIF_TEXT;
        read.hItem = item;
        read.pszText = text;
        read.cchTextMax = 64;
        SendMessageW(tree, TVM_GETITEMW, 0, (LPARAM)&read);
        out += std::u16string((size_t)depth, u' ') + text + u"\n";
        out += Outline(tree, (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, (LPARAM)item), depth + 1);
    }
    return out;
}

TEST_F(ControlsTest, TreeKeepsInsertionOrderAmongSiblings) {
    TemplateBuilder layout(u"Tree");
    layout.Add(u"SysTreeView32", u"", 40, WS_VISIBLE | TVS_HASLINES);
    HWND tree = GetDlgItem(Open(layout), 40);
    // The chain is one path: each item under the one inserted before it.
    HTREEITEM root = Insert(tree, TVI_ROOT, TVI_LAST, u"Root CA", 2);
    HTREEITEM middle = Insert(tree, root, TVI_LAST, u"Intermediate", 1);
    HTREEITEM leaf = Insert(tree, middle, TVI_LAST, u"server.example", 0);
    Insert(tree, TVI_ROOT, TVI_LAST, u"Second", 3);
    // TVI_FIRST goes ahead of Root CA although it was inserted later. Passing an item's handle, as
    // the next call does, places the new item directly behind that one, so "After root" lands
    // before "Second". TVI_SORT places by text, so "a sorted" precedes "server.example".
    Insert(tree, TVI_ROOT, TVI_FIRST, u"First", 4);
    Insert(tree, TVI_ROOT, root, u"After root", 5);
    Insert(tree, middle, TVI_SORT, u"a sorted", 6);
    HTREEITEM top = (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0);
    EXPECT_EQ(u"First\nRoot CA\n Intermediate\n  a sorted\n  server.example\nAfter root\nSecond\n", Outline(tree, top));
    // The count covers every level, not just the four top items.
    EXPECT_EQ(7, SendMessageW(tree, TVM_GETCOUNT, 0, 0));

    TVITEMW read = {};
    read.mask = TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    read.hItem = leaf;
    ASSERT_TRUE(SendMessageW(tree, TVM_GETITEMW, 0, (LPARAM)&read));
    // The leaf was inserted with parameter 0, so its image is 0 % 2 = 0.
    EXPECT_EQ(0, read.lParam);
    EXPECT_EQ(0, read.iImage);
    EXPECT_EQ((LRESULT)middle, SendMessageW(tree, TVM_GETNEXTITEM, TVGN_PARENT, (LPARAM)leaf));

    // Expanding along the path, then choosing the leaf as a person would.
    for (HTREEITEM item = top; item != nullptr; item = (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, (LPARAM)item))
        SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, (LPARAM)item);
    // Neither inserting nor expanding has selected anything, so the single notification checked
    // below belongs to the scripted choice.
    EXPECT_EQ(0, SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    NbkScriptSelect(40, u"server.example");
    NbkDriveOneTurn(GetParent(tree));
    EXPECT_EQ((LRESULT)leaf, SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    ASSERT_EQ(1u, g_heard.size());
    EXPECT_EQ((int)TVN_SELCHANGEDW, g_heard[0].Code);

    // Deleting an item takes its subtree and the selection with it.
    EXPECT_TRUE(SendMessageW(tree, TVM_DELETEITEM, 0, (LPARAM)middle));
    EXPECT_EQ(0, SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    EXPECT_EQ(u"First\nRoot CA\nAfter root\nSecond\n", Outline(tree, (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)));
    // TVI_ROOT stands for the whole tree and empties it.
    EXPECT_TRUE(SendMessageW(tree, TVM_DELETEITEM, 0, (LPARAM)TVI_ROOT));
    EXPECT_EQ(0, SendMessageW(tree, TVM_GETCOUNT, 0, 0));
    // The leaf went with its parent, so its old handle must be refused.
    EXPECT_FALSE(SendMessageW(tree, TVM_DELETEITEM, 0, (LPARAM)leaf));
}

TEST_F(ControlsTest, ImageListTakesIconsInOrder) {
    HIMAGELIST list = ImageList_Create(16, 16, ILC_MASK, 2, 2);
    ASSERT_NE(nullptr, list);
    HICON system = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    // Index -1 appends and returns the new position, so the same icon added twice takes 0 and 1.
    // Index 0 replaces in place, and a null icon adds nothing, which is why the count stays at 2.
    EXPECT_EQ(0, ImageList_ReplaceIcon(list, -1, system));
    EXPECT_EQ(1, ImageList_ReplaceIcon(list, -1, system));
    EXPECT_EQ(0, ImageList_ReplaceIcon(list, 0, system));
    EXPECT_EQ(-1, ImageList_ReplaceIcon(list, -1, nullptr));
    EXPECT_EQ(2, ImageList_GetImageCount(list));
    // The image list keeps its own copy of the picture, so the icon may go before the list does.
    EXPECT_TRUE(DestroyIcon(system));
    EXPECT_TRUE(ImageList_Destroy(list));
}

}  // namespace

namespace {

// One console turn on `dialog` with these answers; what the console showed.
std::string ConsoleTurn(HWND dialog, const std::string& answers) {
    int input[2], output[2];
    if (pipe(input) != 0) return "";
    if (pipe(output) != 0) {
        close(input[0]);
        close(input[1]);
        return "";
    }
    // The answers are written before anyone reads them, so they must fit in the pipe's buffer or
    // this call would block. The same holds for what the turn prints, as it is read only after the
    // turn has ended.
    ssize_t written = write(input[1], answers.data(), answers.size());
    // With the write end closed, a driver that reads past the last answer meets end of file
    // instead of waiting forever.
    close(input[1]);
    NbkUseConsoleDriver(input[0], output[1]);
    // After a short write the turn is skipped, since the driver would act on cut-off answers.
    if (written == (ssize_t)answers.size()) NbkDriveOneTurn(dialog);
    // Has to come before the read loop, which stops at end of file; that is reached only once no
    // write end is open.
    close(output[1]);
    std::string shown;
    char buffer[512];
    for (ssize_t n; (n = read(output[0], buffer, sizeof(buffer))) > 0;) shown.append(buffer, (size_t)n);
    close(input[0]);
    close(output[0]);
    return shown;
}

}  // namespace

// At the console a tree item is chosen by its number in the list shown (so
// one of two items of the same text can be chosen) or by its text, and a
// button then acts on it.
TEST_F(ControlsTest, ConsoleChoosesATreeItemThenPressesAButton) {
    struct Case {
        // Numbers count from 1 in the order shown, so "3" means position 2. The two spellings of
        // the root's text show that matching by text ignores case.
        const char* Answer;
        int Chosen;  // position among the inserted items
    } cases[] = {{"3", 2}, {"2", 1}, {"root ca", 0}, {"ROOT CA", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Answer);
        TemplateBuilder layout(u"Chain");
        layout.Add(u"SysTreeView32", u"", 40, WS_VISIBLE | WS_TABSTOP | TVS_HASLINES);
        layout.Add(u"Button", u"View", 41, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON);
        HWND dialog = Open(layout);
        HWND tree = GetDlgItem(dialog, 40);
        HTREEITEM root = Insert(tree, TVI_ROOT, TVI_LAST, u"Root CA", 0);
        HTREEITEM first = Insert(tree, root, TVI_LAST, u"Same name", 1);
        // Both items carry the same text, so a number is the way to tell them apart.
        HTREEITEM second = Insert(tree, first, TVI_LAST, u"Same name", 2);
        const HTREEITEM items[] = {root, first, second};
        // SetUp runs once for all cases, so the entries of the previous pass must be dropped here.
        g_heard.clear();

        // The first line chooses the item and the second presses the button with id 41, both
        // within one turn.
        std::string shown = ConsoleTurn(dialog, std::string(c.Answer) + "\n41\n");
        EXPECT_EQ((LRESULT)items[c.Chosen], SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)) << shown;
        for (const char* expected : {"1. Root CA", "2. Same name", "3. Same name", "<View>"})
            EXPECT_NE(std::string::npos, shown.find(expected)) << expected << "\n" << shown;
        // One selection change followed by one click; the order matters because the button acts on
        // the selected item.
        ASSERT_EQ(2u, g_heard.size()) << shown;
        EXPECT_EQ((int)TVN_SELCHANGEDW, g_heard[0].Code);
        EXPECT_EQ(41, g_heard[1].Id);
        EXPECT_EQ(BN_CLICKED, g_heard[1].Code);
        DestroyWindow(dialog);
        // Cleared so that TearDown does not destroy the same window again.
        dialog_ = nullptr;
    }
    // A number past the list chooses nothing.
    TemplateBuilder layout(u"Chain");
    layout.Add(u"SysTreeView32", u"", 40, WS_VISIBLE | WS_TABSTOP);
    HWND tree = GetDlgItem(Open(layout), 40);
    Insert(tree, TVI_ROOT, TVI_LAST, u"Root CA", 0);
    // The list has one item, so "2" is just out of range; it must be reported and leave the tree
    // without a selection.
    EXPECT_NE(std::string::npos, ConsoleTurn(dialog_, "2\nc\n").find("no such item"));
    EXPECT_EQ(0, SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
}
