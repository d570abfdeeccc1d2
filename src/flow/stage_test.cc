// The stage diagram and the list of moves in pass.h, read from the header
// itself, against the table in entry.cc: a comment that draws a move the
// table forbids, or leaves out one it allows, or names a function that does
// not make it, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "flow/entry.h"

namespace {

using Move = std::pair<Stage, Stage>;

std::string source_file(const char* path) {
    std::ifstream in(std::string(TARV_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool stage_called(const std::string& word, Stage* stage) {
    for (int s = 0; s < STAGE_COUNT; ++s) {
        if (word == stage_name(static_cast<Stage>(s))) {
            *stage = static_cast<Stage>(s);
            return true;
        }
    }
    return false;
}

std::string describe(const Move& move) {
    return std::string(stage_name(move.first)) + " -> " + stage_name(move.second);
}

std::vector<Move> table_moves() {
    std::vector<Move> moves;
    for (int from = 0; from < STAGE_COUNT; ++from) {
        for (int to = 0; to < STAGE_COUNT; ++to) {
            if (stage_move_allowed(static_cast<Stage>(from), static_cast<Stage>(to)))
                moves.emplace_back(static_cast<Stage>(from), static_cast<Stage>(to));
        }
    }
    return moves;
}

// The text of the comment lines of pass.h from the one that holds begin up
// to the one that holds end, each without its "//".
std::vector<std::string> section(const std::string& text, const char* begin, const char* end) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find(begin) != std::string::npos)
            inside = true;
        else if (inside && line.find(end) != std::string::npos)
            break;
        if (inside && line.compare(0, 2, "//") == 0)
            lines.push_back(line.substr(2));
    }
    return lines;
}

// A line of the diagram or of the list, as against the prose around it: it
// is indented by three blanks or more.
bool indented(const std::string& line) {
    return line.compare(0, 3, "   ") == 0 && line.find_first_not_of(' ') != std::string::npos;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> found;
    std::string word;
    while (in >> word)
        found.push_back(word);
    return found;
}

bool function_name(const std::string& name) {
    if (name.empty())
        return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return false;
    }
    return true;
}

// The arrows of the diagram: every road a line "Stage --function--> Stage
// --function--> Stage ...". False, with what could not be read in *error,
// for a line of any other form.
struct Arrow {
    Move move;
    std::string function;
};

bool read_diagram(const std::vector<std::string>& lines, std::vector<Arrow>* arrows,
                  std::string* error) {
    for (const std::string& line : lines) {
        if (!indented(line))
            continue;
        std::vector<std::string> w = words(line);
        Stage from, to;
        bool ok = w.size() >= 3 && w.size() % 2 == 1 && stage_called(w[0], &from);
        for (size_t i = 1; ok && i + 1 < w.size(); i += 2) {
            const std::string& arrow = w[i];
            ok = arrow.size() > 5 && arrow.compare(0, 2, "--") == 0 &&
                 arrow.compare(arrow.size() - 3, 3, "-->") == 0 && stage_called(w[i + 1], &to);
            std::string function = ok ? arrow.substr(2, arrow.size() - 5) : "";
            ok = ok && function_name(function);
            if (ok)
                arrows->push_back({{from, to}, function});
            from = to;
        }
        if (!ok) {
            *error = line;
            return false;
        }
    }
    return true;
}

// The text without what stands in parentheses, which may run over lines.
std::string without_notes(const std::vector<std::string>& lines) {
    std::string text, out;
    for (const std::string& line : lines)
        text += line + "\n";
    int depth = 0;
    for (char c : text) {
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0 || c == '\n')
            out += c;
    }
    return out;
}

bool stage_list(const std::string& text, std::vector<Stage>* stages) {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::vector<std::string> w = words(item);
        Stage stage;
        if (w.size() != 1 || !stage_called(w[0], &stage))
            return false;
        stages->push_back(stage);
    }
    return !stages->empty();
}

// The list of moves: lines "Stage, ... -> Stage, ...: function, ...", the
// functions running on over the lines that follow, each move with every
// function the list names for it.
bool read_list(const std::vector<std::string>& lines,
               std::map<Move, std::set<std::string>>* functions, std::string* error) {
    std::istringstream in(without_notes(lines));
    std::vector<std::string> moves;
    std::string text;
    while (std::getline(in, text)) {
        if (!indented(text))
            continue;
        if (text.find("->") != std::string::npos || moves.empty())
            moves.push_back(text);
        else
            moves.back() += " " + text;
    }
    for (const std::string& line : moves) {
        size_t arrow = line.find("->"), colon = line.find(':');
        std::vector<Stage> from, to;
        std::vector<std::string> names;
        bool ok = arrow != std::string::npos && colon != std::string::npos && arrow < colon &&
                  stage_list(line.substr(0, arrow), &from) &&
                  stage_list(line.substr(arrow + 2, colon - arrow - 2), &to);
        std::istringstream fns(line.substr(colon + 1));
        std::string item;
        while (ok && std::getline(fns, item, ',')) {
            std::vector<std::string> w = words(item);
            ok = w.size() == 1 && function_name(w[0]);
            if (ok)
                names.push_back(w[0]);
        }
        if (!ok || names.empty()) {
            *error = line;
            return false;
        }
        for (Stage f : from) {
            for (Stage t : to)
                (*functions)[{f, t}].insert(names.begin(), names.end());
        }
    }
    return true;
}

// The body of the pass's member function name in the pass's sources, ""
// where it is defined in neither.
std::string body_of(const std::string& name) {
    for (const char* path : {"src/flow/flo_pass.cc", "src/flow/pass_commit.cc"}) {
        std::string text = source_file(path);
        size_t at = text.find("Pass::" + name + "(");
        if (at == std::string::npos)
            continue;
        size_t open = text.find('{', at);
        int depth = 0;
        for (size_t i = open; i < text.size(); ++i) {
            depth += text[i] == '{' ? 1 : text[i] == '}' ? -1 : 0;
            if (depth == 0)
                return text.substr(open, i + 1 - open);
        }
    }
    return "";
}

// Whether the function moves an entry to the stage itself: it names the
// stage, or it moves an entry to the stage its kind begins on.
bool moves_to(const std::string& body, Stage to) {
    if (body.find(std::string("Stage::") + stage_name(to)) != std::string::npos)
        return true;
    bool first = to == first_stage(EntryKind::Plain) || to == first_stage(EntryKind::Moves) ||
                 to == first_stage(EntryKind::Renames);
    return first && body.find("first_stage(") != std::string::npos;
}

class StageDiagram : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string header = source_file("src/flow/pass.h");
        ASSERT_FALSE(header.empty()) << "pass.h cannot be read";
        std::string error;
        ASSERT_TRUE(read_diagram(
            section(header, "The stages of an entry", "Every move, and every function"), &arrows_,
            &error))
            << "not a road of the diagram: " << error;
        ASSERT_TRUE(
            read_list(section(header, "Every move, and every function", "The table in entry.cc"),
                      &listed_, &error))
            << "not a move of the list: " << error;
        ASSERT_FALSE(arrows_.empty());
        ASSERT_FALSE(listed_.empty());
    }

    std::vector<Arrow> arrows_;
    std::map<Move, std::set<std::string>> listed_;
};

TEST_F(StageDiagram, EveryArrowIsAMoveTheTableAllowsAndEveryMoveIsDrawn) {
    std::set<Move> drawn;
    for (const Arrow& a : arrows_) {
        EXPECT_TRUE(stage_move_allowed(a.move.first, a.move.second))
            << "drawn, not allowed: " << describe(a.move);
        drawn.insert(a.move);
    }
    for (const Move& move : table_moves())
        EXPECT_EQ(1u, drawn.count(move)) << "allowed, not drawn: " << describe(move);
}

TEST_F(StageDiagram, TheListHasEveryMoveOfTheTableAndNoOther) {
    for (const auto& listed : listed_) {
        EXPECT_TRUE(stage_move_allowed(listed.first.first, listed.first.second))
            << "listed, not allowed: " << describe(listed.first);
    }
    for (const Move& move : table_moves())
        EXPECT_EQ(1u, listed_.count(move)) << "allowed, not listed: " << describe(move);
}

TEST_F(StageDiagram, EveryArrowNamesAFunctionThatMakesItsMove) {
    for (const Arrow& a : arrows_) {
        auto listed = listed_.find(a.move);
        if (listed == listed_.end())
            continue;  // the test above tells
        EXPECT_EQ(1u, listed->second.count(a.function))
            << describe(a.move) << " is drawn with " << a.function
            << ", which the list does not name for it";
    }
    for (const auto& listed : listed_) {
        for (const std::string& function : listed.second) {
            std::string body = body_of(function);
            EXPECT_FALSE(body.empty())
                << "no Pass::" << function << " makes " << describe(listed.first);
            EXPECT_TRUE(body.empty() || moves_to(body, listed.first.second))
                << "Pass::" << function << " moves no entry to " << stage_name(listed.first.second)
                << ", as " << describe(listed.first) << " says";
        }
    }
}

}  // namespace
