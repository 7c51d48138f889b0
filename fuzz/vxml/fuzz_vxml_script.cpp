// Script text through every entry of the ECMAScript bridge, with small
// limits: whatever it does, the engine answers, stays within its memory
// cap and can evaluate afterwards. The first byte picks the entry; for
// those that take a name, the name comes before the first newline.
#include <cstdlib>

#include "kalclass/vxmlscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  PVXMLScript::Limits limits;
  limits.memoryBytes = 2 * 1024 * 1024;
  limits.timeMs = 100;
  PVXMLScript script(limits);
  if (!script.IsOpen())
    std::abort();

  const PString text(reinterpret_cast<const char*>(data + 1), size - 1);
  const PINDEX newline = text.Find('\n');
  const PString name = newline == P_MAX_INDEX ? PString("x") : text.Left(newline);
  const PString rest = newline == P_MAX_INDEX ? text : text.Mid(newline + 1);
  PString error;
  PVXMLScript::Value value;
  script.SetSessionString("telephone.dnis", "5551234");
  switch (data[0] % 7) {
    case 0:
      script.Evaluate(text, value, error);
      break;
    case 1:
      script.Run(text, PVXMLScript::Document, error);
      break;
    case 2:
      script.Declare(name, rest, PVXMLScript::Dialog, error);
      script.IsDefined(name);
      break;
    case 3:
      script.Declare(name, "", PVXMLScript::Anonymous, error);
      script.Assign(name, rest, error);
      script.Clear(name, error);
      break;
    case 4:
      script.SetString(PVXMLScript::Application, name, rest);
      script.AssignString(name, rest, error);
      script.Evaluate(name, value, error);
      break;
    case 5:
      script.SetObject(PVXMLScript::Dialog, name, {{"utterance", rest}, {name, rest}});
      script.Evaluate(name, value, error);
      break;
    default:
      script.Run(rest, PVXMLScript::Dialog, error);
      script.ResetScope(PVXMLScript::Dialog);
      script.Evaluate(name, value, error);
      break;
  }
  if (script.GetMemoryUsed() > limits.memoryBytes)
    std::abort();
  if (!script.Evaluate("1 + 1", value, error) || value.text != "2")
    std::abort();
  return 0;
}
