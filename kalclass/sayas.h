// What a text of a say-as class is read as: the words handed to the speech
// synthesiser, so that 5551234 as digits is "five five five one two three
// four" and 127.0.0.1 as an IP address "one two seven dot zero dot zero dot
// one", whatever the synthesiser would make of the bare text.
#pragma once

#include <cstdint>

#include "kalclass/ptts.h"

class PSayAs {
 public:
  using TextType = PTextToSpeech_Base::TextType;

  // The words for `text` read as `type`. Default and Literal texts, and a
  // text that does not have the form of its type (a date that is no date),
  // come back as they are: the synthesiser reads them its own way.
  static PString Rewrite(const PString& text, TextType type);

  // The text type of a VoiceXML value class or an SSML say-as interpret-as
  // name, without regard to case ("digits", "phone" or "telephone",
  // "number" or "cardinal", "currency", "date", "time", "ipaddress",
  // "duration"); Literal for any other.
  static TextType TypeOfClass(const PString& name);

  // English words of whole numbers ("twenty one", "twenty first").
  static PString Cardinal(uint64_t n);
  static PString Ordinal(uint64_t n);
};
