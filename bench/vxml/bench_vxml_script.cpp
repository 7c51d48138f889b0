// What ECMAScript costs a call: the memory of a session's engine once it is
// set up and after a form's worth of variables, the time to set one up, and
// the time of the evaluations a document makes (a condition, an
// assignment). Prints the figures.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "kalclass/vxmlscript.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main()
{
  constexpr int Engines = 200;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<PVXMLScript>> engines;
  for (int i = 0; i < Engines; ++i)
    engines.push_back(std::make_unique<PVXMLScript>());
  const double setUp = Seconds(start) / Engines;
  PVXMLScript& script = *engines.front();
  const size_t empty = script.GetMemoryUsed();

  PString error;
  script.SetSessionString("telephone.dnis", "5551234");
  for (int i = 0; i < 20; ++i)
    script.Declare(PString::Printf("field%i", i), PString::Printf("'value %i'", i), PVXMLScript::Dialog, error);
  script.Run("function check(n) { return n.length > 3 && n.charAt(0) != '0'; }", PVXMLScript::Document, error);
  const size_t form = script.GetMemoryUsed();

  constexpr int Evaluations = 20000;
  start = std::chrono::steady_clock::now();
  bool truth = false;
  for (int i = 0; i < Evaluations; ++i)
    script.EvaluateBool("check(session.telephone.dnis) && field3 == 'value 3'", truth, error);
  const double condition = Seconds(start) / Evaluations;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < Evaluations; ++i)
    script.Assign("field1", "field1 + 'x'.length", error);
  const double assignment = Seconds(start) / Evaluations;

  std::printf("engine set-up: %.1f us each (%d engines)\n", setUp * 1e6, Engines);
  std::printf("memory: %zu bytes set up, %zu bytes with a form of 20 variables\n", empty, form);
  std::printf("condition: %.2f us, assignment: %.2f us (%d each)\n", condition * 1e6, assignment * 1e6,
              Evaluations);
  return truth ? 0 : 1;
}
