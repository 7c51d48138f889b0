// The call log page: the last records of the call log and of the call
// detail file, newest first, and downloads of the whole files.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "vocarta/calllog.h"
#include "vocarta/main.h"
#include "vocarta/pages.h"

namespace vocarta_pages {

namespace {

// A file read from the end is not read further back than this: the page
// shows records, not a whole file someone let grow.
const std::streamoff MaxTailBytes = 4 << 20;
// Bounds what CallLogTable reads from the file's start to find the header line; a first line
// longer than this is compared and split only as far as it was read.
const std::streamoff MaxHeaderBytes = 4096;

// A value as a cell; one longer than a page can show is cut.
PString Cell(const PString& label, const PString& value) {
  // Counted in bytes, which is why the cut below has to look for the start of a character.
  const PINDEX MaxShown = 500;
  PString shown = value;
  if (value.GetLength() > MaxShown) {
    PINDEX cut = MaxShown;
    // Not inside a character of UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xc0) == 0x80)
      --cut;
    // The three bytes are an ellipsis in UTF-8. A value of 600 plain letters shows its first 500
    // and the ellipsis; if byte 500 lies inside a character, that whole character is dropped.
    shown = value.Left(cut) + "\xe2\x80\xa6";
  }
  // Escaped only after the cut, so an entity such as &amp; can't be cut in half.
  return "<TD data-label=\"" + Escape(label) + "\">" + Escape(shown) + "</TD>";
}

// "1 call", or "The last 7 calls, newest first".
PString Count(size_t n, const char* what) {
  // The singular form makes no promise about order, since one record has none.
  if (n == 1)
    return PString("1 ") + what;
  return "The last " + PString::Num(n) + " " + what + "s, newest first";
}

// An ISO 8601 UTC time of a record, as a person reads it.
PString ReadableTime(const PString& iso) {
  // "2024-05-01T12:34:56.789Z" becomes "2024-05-01 12:34:56 UTC": the date is the first 10
  // characters, the time the 8 after the T, and fractions are dropped. Text of another shape,
  // empty included, is returned as it stands.
  if (iso.GetLength() < 19 || iso[10] != 'T')
    return iso;
  return iso.Left(10) + " " + iso.Mid(11, 8) + " UTC";
}

PString Heading(const PString& label) {
  return "<TH scope=\"col\">" + Escape(label) + "</TH>";
}

}  // namespace

// Returns up to count of the file's last lines, oldest first, without line ends or blank lines.
// whole turns false as soon as something before the first returned line was left out, so a caller
// knows whether that line can be the file's first. A file that can't be opened gives no lines and
// leaves whole true.
std::vector<std::string> TailLines(const PFilePath& file, size_t count, bool& whole) {
  std::vector<std::string> lines;
  whole = true;
  std::ifstream in(file.str(), std::ios::binary);
  if (!in)
    return lines;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  std::streamoff start = std::max<std::streamoff>(0, size - MaxTailBytes);
  // Back from the end in blocks until the lines are there, joined once.
  const std::streamoff Block = 64 << 10;
  std::vector<std::string> blocks;
  std::streamoff from = size;
  size_t ends = 0;
  // One line end more than count is needed, because the piece before the first one may be the rest
  // of a longer line. For count 2, "x\nb\nc\n" has three ends, and dropping "x" still leaves b and
  // c.
  while (from > start && ends <= count) {
    // The block nearest the start may be shorter, so nothing before start is read.
    std::streamoff at = std::max(start, from - Block);
    std::string block(static_cast<size_t>(from - at), '\0');
    in.seekg(at);
    // A failed read, as when the file has shrunk meanwhile, keeps the blocks already read. They
    // still join without a gap because from moves only after a successful read.
    if (!in.read(block.data(), static_cast<std::streamsize>(block.size())))
      break;
    ends += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
    blocks.push_back(std::move(block));
    from = at;
  }
  std::string text;
  text.reserve(static_cast<size_t>(size - from));
  // The blocks were collected from the end backwards, so they are joined in reverse to restore the
  // file's order.
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block)
    text += *block;
  // A first line that began before what was read is not a whole line.
  size_t pos = 0;
  if (from > 0) {
    whole = false;
    // The piece goes even if it happens to begin exactly at a line start, as that can't be told
    // from here. Without a line end in the text, nothing is left to return.
    pos = text.find('\n');
    pos = pos == std::string::npos ? text.size() : pos + 1;
  }
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty())
      lines.push_back(std::move(line));
    // A last line without a line end runs to the end of the text and is returned like the others.
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  // Whole blocks usually bring in more lines than were asked for; the surplus is the oldest ones,
  // at the front.
  if (lines.size() > count) {
    lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
    whole = false;
  }
  return lines;
}

// Splits one line at the commas outside quotes and undoes the quoting: "a ""b""",c gives the two
// fields a "b" and c. An empty line gives one empty field. A quoted field can't go on into another
// line, since only this one is seen.
std::vector<PString> SplitCSV(const std::string& line) {
  std::vector<PString> fields;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c != '"')
        field += c;
      else if (i + 1 < line.size() && line[i + 1] == '"')
        field += line[++i];
      else
        quoted = false;
    } else if (c == '"' && field.empty()) {
      // Quotes open a field only at its very start; further on, as in 5" pipe, a quote is an
      // ordinary character.
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no comma after it, so it is added here; "a," therefore gives two fields,
  // the second empty.
  fields.emplace_back(field);
  return fields;
}

// Reads one object of plain values by moving the index i, shared by the two lambdas and the loop,
// through the text. Strings are stored decoded and other values as written. It returns false at
// the first thing it can't read, with the members read before that left in values. What follows
// the closing brace isn't looked at.
bool ReadFlatJSON(const std::string& text, std::map<std::string, PString>& values) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
      ++i;
  };
  // Reads the quoted string at i, appends its decoded text to out and leaves i just past the
  // closing quote. Text that ends before that quote gives false.
  auto string = [&](std::string& out) {
    if (i >= text.size() || text[i] != '"')
      return false;
    for (++i; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i >= text.size())
        return false;
      switch (text[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned code = 0;
          for (int k = 0; k < 4; ++k) {
            // Past the end of the text this yields a zero character, which is no hex digit, so a
            // cut-off escape fails instead of reading on.
            char h = ++i < text.size() ? text[i] : '\0';
            int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (digit < 0)
              return false;
            code = code * 16 + static_cast<unsigned>(digit);
          }
          // UTF-8 of one code unit; a surrogate half stands for itself.
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
          } else {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
          }
          break;
        }
        // The escaped quote, backslash and slash stand for themselves, and so does any letter not
        // listed above.
        default: out += text[i];
      }
    }
    return false;
  };
  skip();
  if (i >= text.size() || text[i++] != '{')
    return false;
  for (;;) {
    skip();
    // Reached for an empty object and also after a comma, so a trailing comma is accepted.
    if (i < text.size() && text[i] == '}')
      return true;
    std::string name;
    if (!string(name))
      return false;
    skip();
    if (i >= text.size() || text[i++] != ':')
      return false;
    skip();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      if (!string(value))
        return false;
    } else {
      // A number, true, false, null or an array of plain values, as written.
      int depth = 0;
      // Inside brackets a comma belongs to the value: [16, 2] is stored whole, while at depth 0 a
      // comma or brace ends it.
      while (i < text.size() && (depth > 0 || (text[i] != ',' && text[i] != '}'))) {
        if (text[i] == '[')
          ++depth;
        else if (text[i] == ']')
          --depth;
        else if (text[i] == '"') {
          // A string in an array is read as a unit, so that brackets and commas in it aren't
          // counted. Its quotes are put back, but its escapes stay decoded.
          std::string inner;
          if (!string(inner))
            return false;
          value += '"' + inner + '"';
          // The string reader has already moved i past the closing quote.
          continue;
        }
        value += text[i++];
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
      // An unquoted null becomes empty and so looks like a missing member in the table; the string
      // "null" took the other branch and keeps its text.
      if (value == "null")
        value.clear();
    }
    // If a name occurs twice, the later value wins.
    values[name] = value;
    skip();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    return i < text.size() && text[i] == '}';
  }
}

namespace {

PString CallLogTable(const PFilePath& file) {
  bool whole = true;
  // One line more than the page shows, because the header may be among them.
  std::vector<std::string> lines = TailLines(file, CallLogPage::MaxRecords + 1, whole);
  // The headings for a file that doesn't begin with a header of its own.
  std::vector<PString> columns = SplitCSV(CallLog::Header);
  // The header is the file's first line, when the file is ours.
  std::ifstream in(file.str(), std::ios::binary);
  std::string first;
  if (in) {
    first.resize(MaxHeaderBytes);
    in.read(first.data(), MaxHeaderBytes);
    // A file shorter than the buffer fills only part of it; the rest would be zero characters.
    first.resize(static_cast<size_t>(in.gcount()));
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r')
      first.pop_back();
  }
  // Only a tail that reaches back to the file's start can have the file's first line at its front;
  // otherwise the front is a later line and must stay.
  if (!lines.empty() && whole && lines.front() == first)
    lines.erase(lines.begin());
  // The file's own header wins over the built-in one, so records are shown under the headings they
  // were written with.
  if (!first.empty() && first.rfind("\"Timestamp\"", 0) == 0)
    columns = SplitCSV(first);
  // When the tail didn't include the header, the extra line asked for above is a record too many,
  // and the oldest goes.
  if (lines.size() > CallLogPage::MaxRecords)
    lines.erase(lines.begin(), lines.end() - CallLogPage::MaxRecords);

  if (lines.empty())
    return "<P class=\"empty\">No calls logged yet.</P>\r\n";
  PString html = "<DIV class=\"scroll\"><TABLE class=\"list\">\r\n<CAPTION>" + Count(lines.size(), "call") +
                 "</CAPTION>\r\n<THEAD><TR>";
  for (const PString& column : columns)
    html += Heading(column);
  html += "</TR></THEAD>\r\n<TBODY>\r\n";
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::vector<PString> fields = SplitCSV(*line);
    html += "<TR>";
    // Runs to the longer of the two: a short record is filled up with blank cells, and surplus
    // fields appear under an empty label instead of vanishing.
    for (size_t i = 0; i < std::max(fields.size(), columns.size()); ++i)
      html += Cell(i < columns.size() ? columns[i] : PString(), i < fields.size() ? fields[i] : PString());
    html += "</TR>\r\n";
  }
  return html + "</TBODY>\r\n</TABLE></DIV>\r\n";
}

// Builds the table from one JSON object per line. There is no header line in this file, so exactly
// the number of records shown is asked for.
PString CallDetailTable(const PFilePath& file) {
  bool whole = true;
  std::vector<std::string> lines = TailLines(file, CallLogPage::MaxRecords, whole);
  if (lines.empty())
    return "<P class=\"empty\">No call detail records yet.</P>\r\n";
  struct Column {
    const char* label;
    std::vector<const char*> keys;  // shown one after the other
  };
  // Each row gives a heading and the record members that fill it. The label is also repeated on
  // each cell, so a new column needs only a row here.
  const Column columns[] = {
      {"Setup", {"setup_time"}},
      {"Caller", {"caller_alias", "caller_number"}},
      {"From", {"origin_address"}},
      {"Dialled", {"dialled_number"}},
      {"Codec", {"codec"}},
      {"Signalling", {"signalling"}},
      {"Duration (s)", {"duration_s"}},
      {"Digits", {"digits"}},
      {"Document", {"document"}},
      {"Clear reason", {"clear_reason"}},
      {"Cause", {"q931_cause"}},
      {"Cleared by", {"cleared_by"}},
  };
  PString html = "<DIV class=\"scroll\"><TABLE class=\"list\">\r\n<CAPTION>" + Count(lines.size(), "record") +
                 "</CAPTION>\r\n<THEAD><TR>";
  for (const Column& column : columns)
    html += Heading(column.label);
  html += "</TR></THEAD>\r\n<TBODY>\r\n";
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::map<std::string, PString> values;
    html += "<TR>";
    if (!ReadFlatJSON(*line, values)) {
      // A line that can't be read becomes one wide cell with its first 200 bytes, so a damaged
      // record doesn't hide the others.
      html += "<TD data-label=\"Record\" colspan=\"" + PString::Num(std::size(columns)) + "\">Not a record: " +
              Escape(line->substr(0, 200)) + "</TD></TR>\r\n";
      continue;
    }
    for (const Column& column : columns) {
      PString value;
      for (const char* key : column.keys) {
        // A member missing from the record comes out as an empty string and is skipped below.
        PString part = values[key];
        if (std::strcmp(key, "setup_time") == 0)
          part = ReadableTime(part);
        // Alias "Anna" with number "100" shows "Anna (100)"; if both are "100", or the alias is
        // empty, just "100" appears.
        if (part.IsEmpty() || part == value)
          continue;
        value += value.IsEmpty() ? part : " (" + part + ")";
      }
      html += Cell(column.label, value);
    }
    html += "</TR>\r\n";
  }
  return html + "</TBODY>\r\n</TABLE></DIV>\r\n";
}

}  // namespace

CallLogPage::CallLogPage(Vocarta& service, const PHTTPAuthority& auth)
    : AdminPage(PURL("CallLog"), auth), process(service) {}

PString CallLogPage::MakeText(PHTTPRequest&) {
  PServiceHTML html("Call Log");
  // Both paths are asked for on each request, so the page follows a change of the configuration.
  PFilePath log = process.GetCallLogFile();
  html << "<H2>Calls logged</H2>\r\n<P>" << Escape(log) << " &middot; " << PHTML::Anchor(LogDownloadURL)
       << "Download the whole file" << PHTML::Anchor() << "</P>\r\n"
       << CallLogTable(log);
  PFilePath detail = process.GetCallDetailFile();
  // With no detail file set, the whole section and its download link are left out.
  if (!detail.IsEmpty())
    html << "<H2>Call detail records</H2>\r\n<P>" << Escape(detail) << " &middot; " << PHTML::Anchor(DetailDownloadURL)
         << "Download the whole file" << PHTML::Anchor() << "</P>\r\n"
         << CallDetailTable(detail);
  html << PHTML::Paragraph() << PHTML::Anchor("/welcome.html") << "Home page" << PHTML::Anchor() << PHTML::Body();
  html.flush();
  return html;
}

}  // namespace vocarta_pages
