// SRGS grammars in their XML form, for DTMF: rules of keys, sequences,
// alternatives, repeats and rule references, matched against the keys a
// caller has pressed so far.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kalclass/vxmlgrammar.h"

class PVXMLSRGSGrammar : public PVXMLKeyMatcher {
 public:
  // A <grammar> element; false with `error` when it is not one we can use.
  bool Parse(PXMLElement& grammar, PString& error);
  // A grammar document's text.
  bool Load(const PString& text, PString& error);

  PVXMLMatch Match(const PString& keys) const override;

  // Bounds that keep a hostile grammar cheap.
  static constexpr size_t MaxNodes = 4000;
  static constexpr int MaxDepth = 100;
  static constexpr int MaxRepeat = 100;

 private:
  enum Kind { Key, Sequence, OneOf, Repeat, RuleRef, Null, Void, Garbage };
  struct Node {
    explicit Node(Kind kind) : kind(kind) {}
    Kind kind;
    char key = 0;
    std::vector<int> children;
    int minRepeat = 1;
    int maxRepeat = 1;
    std::string rule;
  };

  int Add(Node node);
  // An <item>, with its repeat; the node, or -1.
  int ParseItem(PXMLElement& item, int depth, PString& error);
  bool ParseContent(PXMLElement& element, Node& sequence, int depth, PString& error);
  bool ParseTokens(const PString& text, Node& sequence);

  std::vector<Node> nodes;
  std::map<std::string, int> rules;
  std::string root;
};
