// SRGS DTMF grammars: parsing the XML form, and matching keys.
//
// A match computes, for a node and a position in the keys, the set of
// positions where the node can end, and whether it could go on past the
// last key (the keys so far are then a prefix of something it matches).
// The sets are memoised per node and position, so the cost is bounded by
// nodes times positions squared; a rule that refers to itself at the same
// position ends nothing there.
#include "kalclass/vxmlsrgs.h"

#include <bitset>
#include <memory>

namespace {

// Upper case only: a token holding "a" to "d" is not a key token, so ParseTokens turns it into a
// Void node.
bool IsKeyChar(char c)
{
  return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

// A key string of n keys has n + 1 positions, 0 before the first key to n after the last. Match
// turns away strings longer than MaxKeys before a Matcher is made, which keeps every bit index
// within the sets.
constexpr size_t Positions = PVXMLDTMFGrammar::MaxKeys + 2;

// Bit p of `at` is set when the node can end with p keys consumed, counted from the start of the
// key string and not from where the node began.
struct Ends {
  std::bitset<Positions> at;
  bool more = false;  // could consume keys past the last one
};

}  // namespace

// Nodes refer to each other by the index returned here, since a reference or pointer into the
// vector would be lost when it grows. Children are added before the node that lists them.
int PVXMLSRGSGrammar::Add(Node node)
{
  nodes.push_back(std::move(node));
  return int(nodes.size()) - 1;
}

// Appends to `sequence` one Key node per character, so "12 #" and "1 2 #" both give the keys 1, 2
// and #. One word that is not made of keys makes the whole sequence unmatchable, because nothing
// gets past its Void node.
bool PVXMLSRGSGrammar::ParseTokens(const PString& text, Node& sequence)
{
  const PStringArray tokens = text.Tokenise(" \t\r\n", false);
  for (PINDEX i = 0; i < tokens.GetSize(); ++i) {
    const PString& token = tokens[i];
    bool keys = !token.IsEmpty();
    for (PINDEX c = 0; c < token.GetLength() && keys; ++c)
      keys = IsKeyChar(token[c]);
    if (!keys) {
      // A spoken word: no key sequence matches it.
      Node none(Void);
      sequence.children.push_back(Add(none));
      continue;
    }
    for (PINDEX c = 0; c < token.GetLength(); ++c) {
      Node key(Key);
      key.key = token[c];
      sequence.children.push_back(Add(key));
    }
    if (nodes.size() > MaxNodes)
      return false;
  }
  return true;
}

// Returns the index of the item's node, or -1 with `error` set. The content becomes a Sequence,
// which is wrapped in a Repeat node only when there is a repeat attribute.
int PVXMLSRGSGrammar::ParseItem(PXMLElement& item, int depth, PString& error)
{
  Node inner(Sequence);
  if (!ParseContent(item, inner, depth + 1, error))
    return -1;
  const int body = Add(std::move(inner));
  const PString repeat = item.GetAttribute("repeat").Trim();
  if (repeat.IsEmpty())
    return body;

  // "n", "n-m" or "n-".
  const PINDEX dash = repeat.Find('-');
  // "3" gives 3 for both bounds, "2-4" gives 2 and 4, and "3-" leaves `high` empty, meaning no
  // upper bound of its own. "-3" leaves `low` empty and is refused below.
  const PString low = dash == P_MAX_INDEX ? repeat : repeat.Left(dash);
  const PString high = dash == P_MAX_INDEX ? repeat : repeat.Mid(dash + 1);
  auto isNumber = [](const PString& text) {
    // Nine digits at most, so the value fits a 32-bit integer when it is converted.
    if (text.IsEmpty() || text.GetLength() > 9)
      return false;
    for (PINDEX i = 0; i < text.GetLength(); ++i)
      if (text[i] < '0' || text[i] > '9')
        return false;
    return true;
  };
  if (!isNumber(low) || (!high.IsEmpty() && !isNumber(high))) {
    error = "bad repeat \"" + repeat + "\"";
    return -1;
  }
  Node node(Repeat);
  // The minimum is capped one above MaxRepeat, so that a minimum over the limit ends up greater
  // than the maximum and is refused by the check below, as "4-2" is. Capping it at MaxRepeat would
  // quietly accept fewer rounds than the grammar asks for. A maximum over the limit is just
  // lowered.
  node.minRepeat = int(std::min<long>(low.AsInteger(), MaxRepeat + 1));
  node.maxRepeat = high.IsEmpty() ? MaxRepeat : int(std::min<long>(high.AsInteger(), MaxRepeat));
  if (node.maxRepeat < node.minRepeat) {
    error = "bad repeat \"" + repeat + "\"";
    return -1;
  }
  node.children.push_back(body);
  return Add(std::move(node));
}

// Appends the element's text and children to `sequence` in document order. It recurses through
// <token> and, by way of ParseItem, through <item>; `depth` bounds that recursion, and a <one-of>
// adds no level of its own beyond its items.
bool PVXMLSRGSGrammar::ParseContent(PXMLElement& element, Node& sequence, int depth, PString& error)
{
  if (depth > MaxDepth) {
    error = "nested too deeply";
    return false;
  }
  for (PINDEX i = 0; i < element.GetSize(); ++i) {
    if (nodes.size() > MaxNodes) {
      error = "too large";
      return false;
    }
    PXMLObject* object = element.GetElement(i);
    if (object == nullptr)
      continue;
    if (!object->IsElement()) {
      if (!ParseTokens(static_cast<PXMLData*>(object)->GetString(), sequence)) {
        error = "too large";
        return false;
      }
      continue;
    }
    auto* child = static_cast<PXMLElement*>(object);
    if (child->IsNamed("token")) {
      Node inner(Sequence);
      if (!ParseContent(*child, inner, depth + 1, error))
        return false;
      sequence.children.push_back(Add(std::move(inner)));
    }
    else if (child->IsNamed("item")) {
      const int item = ParseItem(*child, depth, error);
      if (item < 0)
        return false;
      sequence.children.push_back(item);
    }
    else if (child->IsNamed("one-of")) {
      // Only <item> children count as alternatives; text directly inside is skipped. With no items
      // the node has no ends, so it matches nothing.
      Node alternatives(OneOf);
      for (PINDEX a = 0; a < child->GetSize(); ++a) {
        PXMLObject* object = child->GetElement(a);
        if (object == nullptr || !object->IsElement() || !static_cast<PXMLElement*>(object)->IsNamed("item"))
          continue;
        const int item = ParseItem(*static_cast<PXMLElement*>(object), depth, error);
        if (item < 0)
          return false;
        alternatives.children.push_back(item);
      }
      sequence.children.push_back(Add(std::move(alternatives)));
    }
    else if (child->IsNamed("ruleref")) {
      const PCaselessString special = child->GetAttribute("special");
      Node node(Null);
      if (special == "NULL")
        node.kind = Null;
      else if (special == "VOID")
        node.kind = Void;
      else if (special == "GARBAGE")
        node.kind = Garbage;
      else {
        const PString uri = child->GetAttribute("uri");
        if (uri.GetLength() < 2 || uri[0] != '#') {
          error = "rule reference \"" + uri + "\" is not to a rule of this grammar";
          return false;
        }
        node.kind = RuleRef;
        // Kept by name, because the rule may come later in the document. Parse checks the names
        // once all rules are read, and Match turns them into node indexes.
        node.rule = uri.Mid(1).c_str();
      }
      sequence.children.push_back(Add(std::move(node)));
    }
    // <tag>, <example>, <meta> and the like match nothing.
  }
  return true;
}

bool PVXMLSRGSGrammar::Parse(PXMLElement& grammar, PString& error)
{
  nodes.clear();
  rules.clear();
  root = grammar.GetAttribute("root").c_str();
  std::string first;
  for (PINDEX i = 0; i < grammar.GetSize(); ++i) {
    PXMLObject* object = grammar.GetElement(i);
    if (object == nullptr || !object->IsElement() || !static_cast<PXMLElement*>(object)->IsNamed("rule"))
      continue;
    auto* rule = static_cast<PXMLElement*>(object);
    const std::string id = rule->GetAttribute("id").c_str();
    if (id.empty())
      continue;
    Node body(Sequence);
    if (!ParseContent(*rule, body, 1, error))
      return false;
    // When two rules share an id the later one replaces the earlier.
    rules[id] = Add(std::move(body));
    if (first.empty())
      first = id;
  }
  // Without a root attribute the first rule that has an id is the root.
  if (root.empty())
    root = first;
  if (rules.count(root) == 0) {
    error = root.empty() ? PString("no rules") : PString("no root rule \"" + root + "\"");
    return false;
  }
  // Match depends on this check: a name it can't find becomes index -1, which Matcher::Of would
  // use to compute a slot.
  for (const Node& node : nodes)
    if (node.kind == RuleRef && rules.count(node.rule) == 0) {
      error = "no rule \"" + PString(node.rule.c_str()) + "\"";
      return false;
    }
  return true;
}

bool PVXMLSRGSGrammar::Load(const PString& text, PString& error)
{
  PXML xml;
  if (!xml.Load(text) || xml.GetRootElement() == nullptr) {
    error = "not XML";
    return false;
  }
  if (!xml.GetRootElement()->IsNamed("grammar")) {
    error = "not a grammar";
    return false;
  }
  return Parse(*xml.GetRootElement(), error);
}

namespace {

class Matcher {
 public:
  struct Node {
    int kind;
    char key;
    // Points into the grammar's own nodes, so the grammar must not change while a Matcher is in
    // use.
    const std::vector<int>* children;
    int minRepeat;
    int maxRepeat;
    int rule;
  };

  Matcher(const std::vector<Node>& nodes, const PString& keys)
      : nodes(nodes), keys(keys), n(size_t(keys.GetLength())), memo(nodes.size() * (n + 1)),
        state(nodes.size() * (n + 1), 0)
  {
  }

  Ends Of(int node, size_t start)
  {
    // One row of n + 1 slots per node: with 3 keys, node 2 at position 1 has slot 2 * 4 + 1 = 9.
    const size_t slot = size_t(node) * (n + 1) + start;
    if (state[slot] == 2)
      return memo[slot];
    // Stops endless recursion when a rule reaches itself without consuming a key. A rule that
    // takes a key first comes back at a later position, which is another slot, and so carries on
    // normally.
    if (state[slot] == 1)
      return Ends();  // the rule refers to itself here
    state[slot] = 1;
    Ends result = Compute(nodes[size_t(node)], start);
    memo[slot] = result;
    state[slot] = 2;
    return result;
  }

 private:
  // Match passes the grammar's kinds as plain integers, so this list must keep the same order as
  // theirs.
  enum { Key, Sequence, OneOf, Repeat, RuleRef, Null, Void, Garbage };

  // Runs `child` from every position in `from` and joins the ends. Whether more keys could follow
  // is added to the caller's `more`, not to the returned value, and it counts even when no end is
  // found.
  Ends Step(int child, const std::bitset<Positions>& from, bool& more)
  {
    Ends next;
    for (size_t p = 0; p <= n; ++p)
      if (from[p]) {
        const Ends e = Of(child, p);
        next.at |= e.at;
        more = more || e.more;
      }
    return next;
  }

  Ends Compute(const Node& node, size_t start)
  {
    Ends result;
    switch (node.kind) {
      case Key:
        // With keys "12", a '2' key at position 1 ends at 2; at position 2 the keys have run out,
        // so it only reports that it could take another. A wrong key gives neither.
        if (start < n && keys[PINDEX(start)] == node.key)
          result.at.set(start + 1);
        else if (start == n)
          result.more = true;
        break;
      case Null:
        result.at.set(start);
        break;
      case Void:
        break;
      case Garbage:
        for (size_t p = start; p <= n; ++p)
          result.at.set(p);
        result.more = true;
        break;
      case RuleRef:
        result = Of(node.rule, start);
        break;
      case OneOf:
        for (int child : *node.children) {
          const Ends e = Of(child, start);
          result.at |= e.at;
          result.more = result.more || e.more;
        }
        break;
      // `current` holds where the children so far can end. For "1 2" with only "1" pressed it goes
      // from {0} to {1} to empty, but the second step has set `more`, so the result is a prefix.
      case Sequence: {
        std::bitset<Positions> current;
        current.set(start);
        for (int child : *node.children) {
          current = Step(child, current, result.more).at;
          if (current.none())
            break;
        }
        result.at = current;
        break;
      }
      // `current` holds the positions after exactly k rounds, and they count as ends only from
      // minRepeat on. ParseItem gives a Repeat node its single child.
      case Repeat: {
        std::bitset<Positions> current;
        current.set(start);
        if (node.minRepeat == 0)
          result.at = current;
        for (int k = 1; k <= node.maxRepeat && current.any(); ++k) {
          const std::bitset<Positions> next = Step((*node.children)[0], current, result.more).at;
          // Beyond the minimum, a round that reaches nothing new adds nothing.
          if (k > node.minRepeat && (next & ~result.at).none())
            break;
          current = next;
          if (k >= node.minRepeat)
            result.at |= current;
        }
        break;
      }
    }
    return result;
  }

  const std::vector<Node>& nodes;
  const PString& keys;
  // Must stay declared before `memo` and `state`, whose sizes are computed from it during
  // construction.
  size_t n;
  std::vector<Ends> memo;
  // 0 is not yet visited, 1 is being computed, 2 means the `memo` slot is valid.
  std::vector<char> state;
};

}  // namespace

// Needs a grammar that parsed successfully. For the key 5 with repeat "1-2": no keys give Prefix,
// "5" CompleteExtendable, "55" Complete, and "6" or "555" NoMatch.
PVXMLMatch PVXMLSRGSGrammar::Match(const PString& keys) const
{
  if (keys.GetLength() > PVXMLDTMFGrammar::MaxKeys || rules.count(root) == 0)
    return PVXMLMatch::NoMatch;
  std::vector<Matcher::Node> plain;
  plain.reserve(nodes.size());
  for (const Node& node : nodes) {
    auto it = node.kind == RuleRef ? rules.find(node.rule) : rules.end();
    plain.push_back({int(node.kind), node.key, &node.children, node.minRepeat, node.maxRepeat,
                     it == rules.end() ? -1 : it->second});
  }
  Matcher matcher(plain, keys);
  const Ends ends = matcher.Of(rules.at(root), 0);
  // Only an end after the last key is a match; ends at earlier positions leave keys unused and are
  // ignored.
  const bool full = ends.at[size_t(keys.GetLength())];
  if (full)
    return ends.more ? PVXMLMatch::CompleteExtendable : PVXMLMatch::Complete;
  return ends.more ? PVXMLMatch::Prefix : PVXMLMatch::NoMatch;
}
