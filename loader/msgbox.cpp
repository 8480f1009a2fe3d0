// The console message box of the loader's error report: a centred box, bright white on red,
// with one button per choice, drawn with curses on a screen of its own.
#include <curses.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "loader/report.h"

namespace vardane::loader {

namespace {

// The message cut into box lines: a new line at every ";", long lines wrapped at the last
// blank that fits (or hard when there is none), control characters shown as blanks.
std::vector<std::string> BoxLines(std::string_view message, std::size_t width) {
    std::vector<std::string> lines;
    width = std::max<std::size_t>(width, 1);
    std::size_t start = 0;
    while (true) {
        const std::size_t semi = message.find(';', start);
        std::string piece(message.substr(start, semi == std::string_view::npos ? semi : semi - start));
        std::replace_if(piece.begin(), piece.end(), [](char c) { return c >= 0 && c < ' '; }, ' ');
        while (piece.size() > width) {
            std::size_t cut = piece.rfind(' ', width);
            if (cut == std::string::npos || cut == 0) cut = width;
            lines.push_back(piece.substr(0, cut));
            piece.erase(0, cut < piece.size() && piece[cut] == ' ' ? cut + 1 : cut);
        }
        lines.push_back(std::move(piece));
        if (semi == std::string_view::npos) return lines;
        start = semi + 1;
    }
}

// Draws the box for the current screen size with `sel` highlighted and waits for one key.
int DrawAndRead(std::string_view message, const std::vector<std::string>& choices, std::size_t sel,
                chtype attr, chtype selAttr) {
    // wattrset takes the attributes as an int and stores them back as attr_t: the bits go
    // through unchanged.
    auto setAttributes = [](WINDOW* window, chtype a) { return wattrset(window, static_cast<int>(a)); };
    const int cols = std::max(COLS, 8), rows = std::max(LINES, 5);
    std::vector<std::string> lines = BoxLines(message, static_cast<std::size_t>(cols - 4));
    if (lines.size() > static_cast<std::size_t>(rows - 4)) lines.resize(static_cast<std::size_t>(rows - 4));
    std::vector<std::string> labels;
    std::size_t buttonsWidth = 0;
    for (const std::string& c : choices) {
        labels.push_back("[ " + c + " ]");
        buttonsWidth += labels.back().size() + (labels.size() > 1 ? 2 : 0);
    }
    std::size_t inner = buttonsWidth;
    for (const std::string& l : lines) inner = std::max(inner, l.size());
    const int w = std::min(cols, static_cast<int>(inner) + 4);
    const int h = static_cast<int>(lines.size()) + 4;
    WINDOW* win = newwin(h, w, (rows - h) / 2, (cols - w) / 2);
    if (!win) return ERR;
    keypad(win, TRUE);
    erase();
    refresh();
    wbkgd(win, attr);
    werase(win);
    box(win, 0, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int x = std::max(2, (w - static_cast<int>(lines[i].size())) / 2);
        mvwaddnstr(win, static_cast<int>(i) + 1, x, lines[i].c_str(), w - 4);
    }
    int x = std::max(2, (w - static_cast<int>(buttonsWidth)) / 2);
    for (std::size_t i = 0; i < labels.size() && x < w - 2; ++i) {
        setAttributes(win, i == sel ? selAttr : attr);
        mvwaddnstr(win, h - 2, x, labels[i].c_str(), w - 2 - x);
        x += static_cast<int>(labels[i].size()) + 2;
    }
    setAttributes(win, attr);
    wrefresh(win);
    const int key = wgetch(win);
    delwin(win);
    return key;
}

int Lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool TerminalKnown();

}  // namespace

int MessageBox(std::string_view message, const std::vector<std::string>& choices) {
    if (!isatty(0) || !isatty(1) || choices.empty()) return 0;
    // curses puts handlers of its own in place; the ones in force now come back afterwards.
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGTSTP, SIGWINCH};
    struct sigaction saved[std::size(kSignals)];
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], nullptr, &saved[i]);
    // newterm keeps memory behind when it fails on an unknown terminal type: ask first.
    if (!TerminalKnown()) return 0;
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (!screen) return 0;
    const int prevDelay = ESCDELAY;
    set_escdelay(50);
    cbreak();
    noecho();
    const int prevCursor = curs_set(0);
    chtype attr = A_REVERSE | A_BOLD, selAttr = A_BOLD;
    if (has_colors() && start_color() == OK && init_pair(1, COLOR_WHITE, COLOR_RED) == OK) {
        attr = COLOR_PAIR(1) | A_BOLD;
        selAttr = COLOR_PAIR(1) | A_BOLD | A_REVERSE;
    }
    std::size_t sel = 0;
    int chosen = 0, failures = 0;
    while (chosen == 0 && failures < 100) {
        const int key = DrawAndRead(message, choices, sel, attr, selAttr);
        failures = key == ERR ? failures + 1 : 0;  // input gone: give up rather than spin
        if (key == KEY_LEFT || key == KEY_BTAB) {
            sel = (sel + choices.size() - 1) % choices.size();
        } else if (key == KEY_RIGHT || key == '\t') {
            sel = (sel + 1) % choices.size();
        } else if (key == '\n' || key == '\r' || key == KEY_ENTER || key == ' ') {
            chosen = static_cast<int>(sel) + 1;
        } else if (key > 0 && key < 256 && key != 27) {
            for (std::size_t i = 0; i < choices.size() && chosen == 0; ++i)
                if (!choices[i].empty() && Lower(static_cast<unsigned char>(choices[i][0])) == Lower(key))
                    chosen = static_cast<int>(i) + 1;
        }
        // Esc, a resize or any other key: the box is drawn again and waits.
    }
    if (prevCursor != ERR) curs_set(prevCursor);
    set_escdelay(prevDelay);
    endwin();
    delscreen(screen);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &saved[i], nullptr);
    return chosen;
}

}  // namespace vardane::loader

// Last in the file: <term.h> defines a macro for every terminal capability name.
#include <term.h>

namespace vardane::loader {
namespace {

// True when the terminal description of TERM can be loaded; nothing is kept afterwards.
bool TerminalKnown() {
    TERMINAL* const saved = cur_term;
    int status = 0;
    if (setupterm(nullptr, 1, &status) != OK) return false;
    TERMINAL* const probe = cur_term;
    set_curterm(saved);
    del_curterm(probe);
    return true;
}

}  // namespace
}  // namespace vardane::loader
