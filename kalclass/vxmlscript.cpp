// ECMAScript for a VoiceXML session, by duktape.
//
// The scopes are plain objects chained by prototype, session outermost and
// the anonymous scope innermost, and the global object inherits from the
// innermost one: a name is looked up in the anonymous scope first and then
// outward, as VoiceXML wants. Code runs as global code through an indirect
// eval; what it creates on the global object (its declarations, and writes
// that shadowed a variable of an outer scope) is moved afterwards into the
// scope it belongs to.
//
// Every call into the engine is a protected one: an error, the memory cap
// or the time limit gives an error back and leaves the heap usable.
//
// The engine is made when something first needs it. Until then the plain
// variables (declared without a value or with a string literal, set to a
// string, a number or an object of strings, session strings) are kept
// here, scope by scope in the order they came, and handed to the engine
// when it is made; a document without ECMAScript never costs one. Anything
// else (an expression, a script, a dotted name, an error to report) makes
// the engine first and goes to it.
#include "kalclass/vxmlscript.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "duktape.h"
#include "kalclass/pxml.h"

namespace {

int64_t MonotonicNs()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The helpers run inside the engine, out of reach of scripts (they live in
// the heap stash).
const char* const HelperSource = R"JS(
(function (ev, g) {
  var baseline = Object.create(null);
  var scopeNames = ['session', 'application', 'document', 'dialog'];
  var scopes = [{}, {}, {}, {}, {}];
  var readOnly = Object.create(null);
  var carried = {};
  var saved = [];
  function link() {
    for (var i = 1; i < scopes.length; i++)
      Object.setPrototypeOf(scopes[i], scopes[i - 1]);
    Object.setPrototypeOf(g, scopes[scopes.length - 1]);
    for (var j = 0; j < scopeNames.length; j++)
      Object.defineProperty(g, scopeNames[j], {value: scopes[j], writable: false, enumerable: false,
                                               configurable: true});
  }
  link();
  Object.getOwnPropertyNames(g).forEach(function (k) { baseline[k] = true; });
  function owner(name) {
    for (var i = scopes.length - 1; i >= 0; i--)
      if (Object.prototype.hasOwnProperty.call(scopes[i], name))
        return scopes[i];
    return null;
  }
  function sweep(target) {
    var keys = Object.getOwnPropertyNames(g);
    for (var i = 0; i < keys.length; i++) {
      var k = keys[i];
      if (baseline[k])
        continue;
      var d = Object.getOwnPropertyDescriptor(g, k);
      if (!d || !d.configurable)
        continue;
      var v = g[k];
      delete g[k];
      var s = owner(k) || scopes[target];
      if (s === scopes[0] && readOnly[k])
        continue;
      s[k] = v;
    }
  }
  function value(src) {
    try {
      return ev('(' + src + '\n)');
    } finally {
      sweep(4);
    }
  }
  function scopeOf(name) {
    var dot = name.indexOf('.');
    if (dot > 0) {
      var i = scopeNames.indexOf(name.substring(0, dot));
      if (i >= 0)
        return {scope: scopes[i], name: name.substring(dot + 1)};
    }
    return null;
  }
  // The object and member that a (possibly dotted) name stands for.
  function place(name, declaring, scopeIndex) {
    var sc = scopeOf(name);
    var base = sc ? sc.scope : null;
    var rest = sc ? sc.name : name;
    var parts = rest.split('.');
    if (parts.length == 1) {
      if (!base)
        base = declaring ? scopes[scopeIndex] : owner(rest);
      if (!base)
        throw new ReferenceError('undeclared variable: ' + name);
      return {obj: base, key: rest};
    }
    var obj = base ? base[parts[0]] : value(parts[0]);
    for (var i = 1; i < parts.length - 1; i++)
      obj = obj[parts[i]];
    if (obj === null || (typeof obj != 'object' && typeof obj != 'function'))
      throw new TypeError('not an object: ' + name);
    return {obj: obj, key: parts[parts.length - 1]};
  }
  return {
    value: value,
    run: function (src, target) {
      try {
        ev(src);
      } finally {
        sweep(target);
      }
    },
    declare: function (name, hasExpr, src, scopeIndex) {
      var v = hasExpr ? value(src) : undefined;
      var p = place(name, true, scopeIndex);
      p.obj[p.key] = v;
    },
    assign: function (name, v) {
      var p = place(name, false, 0);
      if (p.obj === scopes[0] && readOnly[p.key])
        throw new TypeError('read-only session variable: ' + name);
      p.obj[p.key] = v;
    },
    assignExpr: function (name, src) {
      this.assign(name, value(src));
    },
    set: function (scopeIndex, name, v) {
      var p = place(name, true, scopeIndex);
      p.obj[p.key] = v;
    },
    declared: function (name) {
      try {
        var p = place(name, false, 0);
        return (p.key in p.obj) ? (p.obj[p.key] === undefined ? 1 : 2) : 0;
      } catch (e) {
        return 0;
      }
    },
    // Values carried from one context to another (<param>, <return>).
    clearCarried: function () { carried = {}; },
    carry: function (name, src) { carried[name] = value(src); },
    carryInto: function (scopeIndex) {
      for (var k in carried)
        scopes[scopeIndex][k] = carried[k];
      carried = {};
    },
    carryAsObject: function (scopeIndex, name) {
      scopes[scopeIndex][name] = carried;
      carried = {};
    },
    // The document, dialog and anonymous scopes of a caller, kept while a
    // subdialog runs.
    pushScopes: function () { saved.push(scopes.slice(2)); },
    popScopes: function () {
      if (!saved.length)
        return;
      var back = saved.pop();
      for (var i = 0; i < back.length; i++)
        scopes[2 + i] = back[i];
      link();
    },
    reset: function (index) {
      for (var i = index; i < scopes.length; i++)
        scopes[i] = {};
      link();
    },
    // Session variables are read-only for scripts: frozen copies along
    // the path, under a non-writable property.
    session: function (path, v) {
      var parts = path.split('.');
      function put(obj, i) {
        if (i == parts.length)
          return v;
        var copy = {};
        if (typeof obj == 'object' && obj !== null)
          Object.keys(obj).forEach(function (k) { copy[k] = obj[k]; });
        copy[parts[i]] = put(copy[parts[i]], i + 1);
        return Object.freeze(copy);
      }
      var top = put(scopes[0][parts[0]], 1);
      Object.defineProperty(scopes[0], parts[0], {value: top, writable: false, enumerable: true, configurable: true});
      readOnly[parts[0]] = true;
    }
  };
})
)JS";

}  // namespace

struct PVXMLScript::Heap {
  duk_context* ctx = nullptr;
  // The engine was made (or failed to be): the variables below are its own
  // from then on.
  bool started = false;
  size_t used = 0;
  size_t peak = 0;
  size_t cap = 0;
  unsigned timeMs = 0;
  // When the evaluation running now must stop; 0 for none.
  int64_t deadline = 0;

  // Before the engine: the variables of the application, document, dialog
  // and anonymous scopes, and the session's strings by path.
  struct Variable {
    std::string name;
    char type;  // 'u' undefined, 's' a string, 'n' a number (as text), 'o' an object (its source)
    std::string text;
  };
  std::vector<Variable> scopes[NumScopes];
  std::vector<std::pair<std::string, std::string>> sessionPaths;
  std::vector<std::string> sessionNames;

  // The innermost scope that holds `name` (0 for the session's), or -1.
  int Owner(const PString& name, size_t& index) const
  {
    for (int s = NumScopes - 1; s > 0; --s)
      for (size_t i = 0; i < scopes[s].size(); ++i)
        if (scopes[s][i].name == name.c_str()) {
          index = i;
          return s;
        }
    for (const std::string& top : sessionNames)
      if (top == name.c_str())
        return 0;
    return -1;
  }
  // The kept variable `name` of a scope of the document's, or null.
  Variable* Kept(const PString& name)
  {
    size_t index = 0;
    const int owner = Owner(name, index);
    return owner > 0 ? &scopes[owner][index] : nullptr;
  }
  // Sets `name` in scope `s`, where it keeps its place when it is there.
  void Set(int s, const PString& name, char type, const std::string& text)
  {
    for (Variable& v : scopes[s])
      if (v.name == name.c_str()) {
        v.type = type;
        v.text = text;
        return;
      }
    scopes[s].push_back(Variable{name.c_str(), type, text});
  }
};

extern "C" duk_bool_t vocarta_duk_exec_timeout(void* udata)
{
  auto* heap = static_cast<PVXMLScript::Heap*>(udata);
  return heap != nullptr && heap->deadline != 0 && MonotonicNs() > heap->deadline;
}

namespace {

// The cap counts what malloc gives each block (its usable size), so that
// no size has to be kept beside the block. A block is at most a page larger
// than asked for, which a growth in place is checked with.
constexpr size_t MallocSlack = 4096;

void* HeapAlloc(void* udata, duk_size_t size)
{
  auto* heap = static_cast<PVXMLScript::Heap*>(udata);
  if (size == 0)
    return nullptr;
  if (heap->used + size > heap->cap)
    return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr)
    return nullptr;
  const size_t usable = malloc_usable_size(block);
  if (heap->used + usable > heap->cap) {
    std::free(block);
    return nullptr;
  }
  heap->used += usable;
  if (heap->used > heap->peak)
    heap->peak = heap->used;
  return block;
}

void HeapFree(void* udata, void* ptr)
{
  if (ptr == nullptr)
    return;
  auto* heap = static_cast<PVXMLScript::Heap*>(udata);
  heap->used -= malloc_usable_size(ptr);
  std::free(ptr);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size)
{
  if (ptr == nullptr)
    return HeapAlloc(udata, size);
  if (size == 0) {
    HeapFree(udata, ptr);
    return nullptr;
  }
  auto* heap = static_cast<PVXMLScript::Heap*>(udata);
  const size_t old = malloc_usable_size(ptr);
  if (size > old && heap->used - old + size + MallocSlack > heap->cap)
    return nullptr;
  void* moved = std::realloc(ptr, size);
  if (moved == nullptr)
    return nullptr;
  heap->used = heap->used - old + malloc_usable_size(moved);
  if (heap->used > heap->peak)
    heap->peak = heap->used;
  return moved;
}

// Reached only for an error outside a protected call, which the bridge
// never makes: there is no way to go on.
void HeapFatal(void*, const char* msg)
{
  PTRACE(0, "PVXML\tScript engine fatal error: " << (msg != nullptr ? msg : ""));
  std::abort();
}

// Arguments of the protected calls: plain values only, since an error
// leaves these functions by a long jump. `format` has a letter per
// argument: s a string (the next of `text`), i the integer, b the flag,
// n the next string as a number.
struct CallArgs {
  const char* helper;
  const char* format;
  const char* text[2];
  int integer;
  int flag;
};

duk_ret_t CallHelper(duk_context* ctx, void* udata)
{
  auto* a = static_cast<CallArgs*>(udata);
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "vx");
  duk_get_prop_string(ctx, -1, a->helper);
  duk_swap_top(ctx, -2);  // the helper, with the helpers' object as `this`
  int n = 0;
  int next = 0;
  for (const char* f = a->format; *f != 0; ++f, ++n) {
    switch (*f) {
      case 's':
        duk_push_string(ctx, a->text[next++]);
        break;
      case 'n':
        duk_push_number(ctx, std::strtod(a->text[next++], nullptr));
        break;
      case 'i':
        duk_push_int(ctx, a->integer);
        break;
      case 'u':
        duk_push_undefined(ctx);
        break;
      default:
        duk_push_boolean(ctx, a->flag);
        break;
    }
  }
  duk_call_method(ctx, n);
  duk_remove(ctx, -2);
  return 1;
}

}  // namespace

PVXMLScript::PVXMLScript() : PVXMLScript(Limits()) {}

PVXMLScript::PVXMLScript(const Limits& limits)
    : heap(std::make_unique<Heap>())
{
  heap->cap = limits.memoryBytes;
  heap->timeMs = limits.timeMs;
}

namespace {

bool Protected(PVXMLScript::Heap& heap, CallArgs& args, int nrets, PString& error);

// A simple name: one that the variables kept before the engine can hold.
// "__proto__" is no plain property in the engine.
bool IsPlainName(const PString& name)
{
  return PVXMLScript::IsValidName(name) && name.Find('.') == P_MAX_INDEX && name != "__proto__";
}

// The text of a string literal as Quote writes it (a field's input), for
// printable ASCII only; false for anything else, which the engine reads.
bool Unquote(const PString& expr, std::string& text)
{
  const PINDEX length = expr.GetLength();
  if (length < 2 || expr[0] != '\'' || expr[length - 1] != '\'')
    return false;
  text.clear();
  for (PINDEX i = 1; i < length - 1; ++i) {
    const unsigned char c = static_cast<unsigned char>(expr[i]);
    if (c == '\'' || c < 0x20 || c > 0x7e)
      return false;
    if (c != '\\') {
      text += char(c);
      continue;
    }
    if (++i >= length - 1)
      return false;
    const char e = expr[i];
    if (e == '\\' || e == '\'')
      text += e;
    else if (e == 'x' && i + 2 < length - 1 && std::isxdigit(static_cast<unsigned char>(expr[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(expr[i + 2]))) {
      // Above 0x7f the engine holds a character, not the byte.
      const int code = std::stoi(std::string(expr.c_str() + i + 1, 2), nullptr, 16);
      if (code > 0x7f)
        return false;
      text += char(code);
      i += 2;
    }
    else
      return false;
  }
  return true;
}

bool IsKeptScope(PVXMLScript::Scope scope)
{
  return scope > PVXMLScript::Session && scope < PVXMLScript::NumScopes;
}

void StartEngine(PVXMLScript::Heap& heap)
{
  heap.started = true;
  heap.ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &heap, HeapFatal);
  if (heap.ctx == nullptr) {
    PTRACE(1, "PVXML\tCannot create the script engine");
    return;
  }
  duk_context* ctx = heap.ctx;
  // The helpers get the engine's own eval and the global object before any
  // script can replace them.
  const duk_int_t rc = duk_safe_call(
      ctx,
      [](duk_context* c, void*) -> duk_ret_t {
        duk_eval_string(c, HelperSource);
        duk_push_global_object(c);
        duk_get_prop_string(c, -1, "eval");
        duk_swap_top(c, -2);
        duk_call(c, 2);
        duk_push_heap_stash(c);
        duk_swap_top(c, -2);
        duk_put_prop_string(c, -2, "vx");
        duk_pop(c);
        return 0;
      },
      nullptr, 0, 1);
  if (rc != DUK_EXEC_SUCCESS) {
    PTRACE(1, "PVXML\tCannot set up the script engine: " << duk_safe_to_string(ctx, -1));
    duk_pop(ctx);
    duk_destroy_heap(ctx);
    heap.ctx = nullptr;
    return;
  }
  duk_pop(ctx);

  // What was kept until now, in the order it came.
  PString error;
  for (const auto& [path, value] : heap.sessionPaths) {
    CallArgs args{"session", "ss", {path.c_str(), value.c_str()}, 0, 0};
    if (Protected(heap, args, 1, error))
      duk_pop(ctx);
    else
      PTRACE(2, "PVXML\tCannot set session." << path << ": " << error);
  }
  for (int s = PVXMLScript::Application; s < PVXMLScript::NumScopes; ++s)
    for (const PVXMLScript::Heap::Variable& v : heap.scopes[s]) {
      const char format[] = {'i', 's', v.type, 0};
      CallArgs args{"set", format, {v.name.c_str(), v.text.c_str()}, s, 0};
      if (v.type == 'o')
        args = CallArgs{"declare", "sbsi", {v.name.c_str(), v.text.c_str()}, s, 1};
      if (Protected(heap, args, 1, error))
        duk_pop(ctx);
      else
        PTRACE(2, "PVXML\tCannot set " << v.name << ": " << error);
    }
  for (auto& scope : heap.scopes)
    std::vector<PVXMLScript::Heap::Variable>().swap(scope);
  std::vector<std::pair<std::string, std::string>>().swap(heap.sessionPaths);
  std::vector<std::string>().swap(heap.sessionNames);
  duk_gc(ctx, DUK_GC_COMPACT);
}

}  // namespace

PVXMLScript::~PVXMLScript()
{
  if (heap->ctx != nullptr)
    duk_destroy_heap(heap->ctx);
}

bool PVXMLScript::IsOpen() const
{
  if (!heap->started)
    StartEngine(*heap);
  return heap->ctx != nullptr;
}

size_t PVXMLScript::GetMemoryUsed() const
{
  return heap->used;
}

size_t PVXMLScript::GetMemoryPeak() const
{
  return heap->peak;
}

PVXMLScript::Scope PVXMLScript::ScopeByName(const PString& name)
{
  static const char* const names[NumScopes] = {"session", "application", "document", "dialog", "anonymous"};
  for (int i = 0; i < NumScopes; ++i)
    if (name == names[i])
      return Scope(i);
  return NumScopes;
}

PString PVXMLScript::Quote(const PString& text)
{
  PString out = "'";
  for (PINDEX i = 0; i < text.GetLength(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '\'')
      out += PString("\\") + char(c);
    else if (c < 0x20 || c == 0x7f)
      out += PString::Printf("\\x%02x", c);
    else
      out += char(c);
  }
  return out + "'";
}

bool PVXMLScript::IsValidName(const PString& name)
{
  if (name.IsEmpty())
    return false;
  bool start = true;
  for (PINDEX i = 0; i < name.GetLength(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (start)
        return false;
      start = true;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    const bool digit = c >= '0' && c <= '9';
    // A member may be an index ("redirect.0.uri"); the first name may not.
    if (!(letter || (digit && (!start || i > 0))))
      return false;
    start = false;
  }
  return !start;
}

namespace {

// Runs one protected call with the time limit armed; false with the
// error's text when it fails.
bool Protected(PVXMLScript::Heap& heap, CallArgs& args, int nrets, PString& error)
{
  if (!heap.started)
    StartEngine(heap);
  duk_context* ctx = heap.ctx;
  if (ctx == nullptr) {
    error = "no script engine";
    return false;
  }
  heap.deadline = MonotonicNs() + int64_t(heap.timeMs) * 1000000;
  const duk_int_t rc = duk_safe_call(ctx, CallHelper, &args, 0, nrets);
  if (rc != DUK_EXEC_SUCCESS) {
    // The message is read with the limit still armed: a toString of the
    // script's own cannot run on for ever either.
    error = duk_safe_to_string(ctx, -1);
    heap.deadline = 0;
    duk_pop_n(ctx, nrets);
    if (error.IsEmpty())
      error = "script error";
    return false;
  }
  heap.deadline = 0;
  return true;
}

}  // namespace

bool PVXMLScript::Evaluate(const PString& expr, Value& value, PString& error)
{
  value = Value();
  CallArgs args{"value", "s", {expr.c_str(), nullptr}, 0, 0};
  if (!Protected(*heap, args, 1, error))
    return false;

  duk_context* ctx = heap->ctx;
  switch (duk_get_type(ctx, -1)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NONE:
      value.type = Undefined;
      break;
    case DUK_TYPE_NULL:
      value.type = Null;
      break;
    case DUK_TYPE_BOOLEAN:
      value.type = Boolean;
      break;
    case DUK_TYPE_NUMBER:
      value.type = Number;
      break;
    case DUK_TYPE_STRING:
      value.type = String;
      break;
    default:
      value.type = Object;
      break;
  }
  if (value.type != Undefined && value.type != Null) {
    // A protected conversion under the time limit: an object's toString is
    // the script's own code.
    heap->deadline = MonotonicNs() + int64_t(heap->timeMs) * 1000000;
    duk_dup_top(ctx);
    const duk_int_t rc = duk_safe_call(
        ctx,
        [](duk_context* c, void*) -> duk_ret_t {
          duk_to_string(c, -1);
          return 1;
        },
        nullptr, 1, 1);
    heap->deadline = 0;
    if (rc != DUK_EXEC_SUCCESS) {
      error = duk_safe_to_string(ctx, -1);
      duk_pop_2(ctx);
      return false;
    }
    size_t length = 0;
    const char* text = duk_get_lstring(ctx, -1, &length);
    value.text = PString(text != nullptr ? text : "", length);
    duk_pop(ctx);
  }
  value.truth = duk_to_boolean(ctx, -1) != 0;
  duk_pop(ctx);
  return true;
}

bool PVXMLScript::EvaluateBool(const PString& expr, bool& truth, PString& error)
{
  Value value;
  truth = false;
  if (!Evaluate(expr, value, error))
    return false;
  truth = value.truth;
  return true;
}

bool PVXMLScript::Run(const PString& source, Scope target, PString& error)
{
  CallArgs args{"run", "si", {source.c_str(), nullptr}, int(target), 0};
  if (!Protected(*heap, args, 1, error))
    return false;
  duk_pop(heap->ctx);
  return true;
}

bool PVXMLScript::Declare(const PString& name, const PString& expr, Scope scope, PString& error)
{
  if (!IsValidName(name)) {
    error = "invalid variable name \"" + name + "\"";
    return false;
  }
  if (!heap->started && IsPlainName(name) && IsKeptScope(scope)) {
    std::string text;
    if (expr.Trim().IsEmpty()) {
      heap->Set(scope, name, 'u', std::string());
      return true;
    }
    if (Unquote(expr, text)) {
      heap->Set(scope, name, 's', text);
      return true;
    }
  }
  CallArgs args{"declare", "sbsi", {name.c_str(), expr.c_str()}, int(scope), !expr.Trim().IsEmpty()};
  if (!Protected(*heap, args, 1, error))
    return false;
  duk_pop(heap->ctx);
  return true;
}

bool PVXMLScript::Assign(const PString& name, const PString& expr, PString& error)
{
  if (!IsValidName(name)) {
    error = "invalid variable name \"" + name + "\"";
    return false;
  }
  CallArgs args{"assignExpr", "ss", {name.c_str(), expr.c_str()}, 0, 0};
  if (!Protected(*heap, args, 1, error))
    return false;
  duk_pop(heap->ctx);
  return true;
}

bool PVXMLScript::AssignString(const PString& name, const PString& value, PString& error)
{
  if (!IsValidName(name)) {
    error = "invalid variable name \"" + name + "\"";
    return false;
  }
  if (!heap->started && IsPlainName(name))
    if (Heap::Variable* kept = heap->Kept(name)) {
      kept->type = 's';
      kept->text = value.c_str();
      return true;
    }
  CallArgs args{"assign", "ss", {name.c_str(), value.c_str()}, 0, 0};
  if (!Protected(*heap, args, 1, error))
    return false;
  duk_pop(heap->ctx);
  return true;
}

bool PVXMLScript::SetString(Scope scope, const PString& name, const PString& value)
{
  if (!IsValidName(name))
    return false;
  if (!heap->started && IsPlainName(name) && IsKeptScope(scope)) {
    heap->Set(scope, name, 's', value.c_str());
    return true;
  }
  PString error;
  CallArgs args{"set", "iss", {name.c_str(), value.c_str()}, int(scope), 0};
  if (!Protected(*heap, args, 1, error)) {
    PTRACE(2, "PVXML\tCannot set " << name << ": " << error);
    return false;
  }
  duk_pop(heap->ctx);
  return true;
}

bool PVXMLScript::SetNumber(Scope scope, const PString& name, double value)
{
  if (!IsValidName(name))
    return false;
  const PString text(PString::Printf("%.17g", value));
  if (!heap->started && IsPlainName(name) && IsKeptScope(scope)) {
    heap->Set(scope, name, 'n', text.c_str());
    return true;
  }
  PString error;
  CallArgs args{"set", "isn", {name.c_str(), text.c_str()}, int(scope), 0};
  if (!Protected(*heap, args, 1, error)) {
    PTRACE(2, "PVXML\tCannot set " << name << ": " << error);
    return false;
  }
  duk_pop(heap->ctx);
  return true;
}

bool PVXMLScript::SetObject(Scope scope, const PString& name, const std::vector<std::pair<PString, PString>>& members)
{
  if (!IsValidName(name))
    return false;
  // Built as script text from quoted strings: nothing of the values is run.
  PString source = "({";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!IsValidName(key) || key.Find('.') != P_MAX_INDEX)
      continue;
    source += PString(first ? "" : ",") + Quote(key) + ":" + Quote(value);
    first = false;
  }
  source += "})";
  if (!heap->started && IsPlainName(name) && IsKeptScope(scope)) {
    heap->Set(scope, name, 'o', source.c_str());
    return true;
  }
  PString error;
  CallArgs args{"declare", "sbsi", {name.c_str(), source.c_str()}, int(scope), 1};
  if (!Protected(*heap, args, 1, error)) {
    PTRACE(2, "PVXML\tCannot set " << name << ": " << error);
    return false;
  }
  duk_pop(heap->ctx);
  return true;
}

bool PVXMLScript::Clear(const PString& name, PString& error)
{
  if (!heap->started && IsPlainName(name))
    if (Heap::Variable* kept = heap->Kept(name)) {
      kept->type = 'u';
      kept->text.clear();
      return true;
    }
  if (!IsDeclared(name)) {
    error = "undeclared variable: " + name;
    return false;
  }
  CallArgs args{"assignExpr", "ss", {name.c_str(), "undefined"}, 0, 0};
  if (!Protected(*heap, args, 1, error))
    return false;
  duk_pop(heap->ctx);
  return true;
}

namespace {

int DeclaredState(PVXMLScript::Heap& heap, const PString& name)
{
  if (!PVXMLScript::IsValidName(name))
    return 0;
  if (!heap.started && IsPlainName(name)) {
    size_t index = 0;
    const int owner = heap.Owner(name, index);
    if (owner < 0)
      return 0;
    // Session variables are strings or objects of strings.
    return owner == 0 || heap.scopes[owner][index].type != 'u' ? 2 : 1;
  }
  PString error;
  CallArgs args{"declared", "s", {name.c_str(), nullptr}, 0, 0};
  if (!Protected(heap, args, 1, error))
    return 0;
  const int state = duk_get_int(heap.ctx, -1);
  duk_pop(heap.ctx);
  return state;
}

}  // namespace

bool PVXMLScript::IsDefined(const PString& name)
{
  return DeclaredState(*heap, name) == 2;
}

bool PVXMLScript::IsDeclared(const PString& name)
{
  return DeclaredState(*heap, name) != 0;
}

void PVXMLScript::ResetScope(Scope scope)
{
  if (!heap->started && IsKeptScope(scope)) {
    for (int s = scope; s < NumScopes; ++s)
      heap->scopes[s].clear();
    return;
  }
  PString error;
  CallArgs args{"reset", "i", {nullptr, nullptr}, int(scope), 0};
  if (Protected(*heap, args, 1, error))
    duk_pop(heap->ctx);
}

namespace {

bool CallSimple(PVXMLScript::Heap& heap, CallArgs args, PString& error)
{
  if (!Protected(heap, args, 1, error))
    return false;
  duk_pop(heap.ctx);
  return true;
}

}  // namespace

void PVXMLScript::ClearCarried()
{
  PString error;
  CallSimple(*heap, CallArgs{"clearCarried", "", {nullptr, nullptr}, 0, 0}, error);
}

bool PVXMLScript::Carry(const PString& name, const PString& expr, PString& error)
{
  if (!IsValidName(name) || name.Find('.') != P_MAX_INDEX) {
    error = "invalid variable name \"" + name + "\"";
    return false;
  }
  return CallSimple(*heap, CallArgs{"carry", "ss", {name.c_str(), expr.c_str()}, 0, 0}, error);
}

void PVXMLScript::CarryInto(Scope scope)
{
  PString error;
  CallSimple(*heap, CallArgs{"carryInto", "i", {nullptr, nullptr}, int(scope), 0}, error);
}

void PVXMLScript::CarryAsObject(Scope scope, const PString& name)
{
  PString error;
  if (IsValidName(name))
    CallSimple(*heap, CallArgs{"carryAsObject", "is", {name.c_str(), nullptr}, int(scope), 0}, error);
}

void PVXMLScript::PushScopes()
{
  PString error;
  CallSimple(*heap, CallArgs{"pushScopes", "", {nullptr, nullptr}, 0, 0}, error);
}

void PVXMLScript::PopScopes()
{
  PString error;
  CallSimple(*heap, CallArgs{"popScopes", "", {nullptr, nullptr}, 0, 0}, error);
}

void PVXMLScript::SetSessionString(const PString& path, const PString& value)
{
  if (!IsValidName(path))
    return;
  if (!heap->started) {
    heap->sessionPaths.emplace_back(path.c_str(), value.c_str());
    const PINDEX dot = path.Find('.');
    const PString top = dot == P_MAX_INDEX ? path : path.Left(dot);
    if (std::find(heap->sessionNames.begin(), heap->sessionNames.end(), top.c_str()) == heap->sessionNames.end())
      heap->sessionNames.push_back(top.c_str());
    return;
  }
  PString error;
  CallArgs args{"session", "ss", {path.c_str(), value.c_str()}, 0, 0};
  if (Protected(*heap, args, 1, error))
    duk_pop(heap->ctx);
  else
    PTRACE(2, "PVXML\tCannot set session." << path << ": " << error);
}

namespace {

// A DOM of the elements and text of an XML document, made as script text
// with every string quoted, so that no part of the document is run.
void Quote(PString& out, const PString& text)
{
  out += PVXMLScript::Quote(text);
}

bool DomOf(PString& out, PXMLObject* node, int depth)
{
  if (depth > 64)
    return false;
  if (!node->IsElement()) {
    out += "T(";
    Quote(out, static_cast<PXMLData*>(node)->GetString());
    out += ")";
    return true;
  }
  auto* element = static_cast<PXMLElement*>(node);
  out += "E(";
  Quote(out, element->GetName());
  out += ",{";
  const auto attributes = element->GetAttributes();
  bool first = true;
  for (const auto& [key, value] : attributes) {
    if (!first)
      out += ",";
    first = false;
    Quote(out, key);
    out += ":";
    Quote(out, value);
  }
  out += "},[";
  for (PINDEX i = 0; i < element->GetSize(); ++i) {
    if (i > 0)
      out += ",";
    if (!DomOf(out, element->GetElement(i), depth + 1))
      return false;
  }
  out += "])";
  return true;
}

// The part of the DOM Core that VoiceXML applications read: nodes with
// nodeName, nodeValue, nodeType, childNodes, firstChild, lastChild,
// parentNode, siblings, attributes; documentElement and
// getElementsByTagName; getAttribute.
const char* const DomSource = R"JS(
(function () {
  function list(a) { a.item = function (i) { return i < this.length ? this[i] : null; }; return a; }
  function link(n, kids) {
    n.childNodes = list(kids);
    n.firstChild = kids.length ? kids[0] : null;
    n.lastChild = kids.length ? kids[kids.length - 1] : null;
    for (var i = 0; i < kids.length; i++) {
      kids[i].parentNode = n;
      kids[i].previousSibling = i > 0 ? kids[i - 1] : null;
      kids[i].nextSibling = i + 1 < kids.length ? kids[i + 1] : null;
    }
  }
  function byTag(n, name, out) {
    for (var i = 0; i < n.childNodes.length; i++) {
      var c = n.childNodes[i];
      if (c.nodeType == 1) {
        if (name == '*' || c.nodeName == name)
          out.push(c);
        byTag(c, name, out);
      }
    }
    return out;
  }
  function T(text) { return {nodeType: 3, nodeName: '#text', nodeValue: text, data: text, childNodes: list([])}; }
  function E(name, attrs, kids) {
    var e = {nodeType: 1, nodeName: name, tagName: name, nodeValue: null, attributes: attrs};
    e.getAttribute = function (a) { return Object.prototype.hasOwnProperty.call(attrs, a) ? attrs[a] : ''; };
    e.hasAttribute = function (a) { return Object.prototype.hasOwnProperty.call(attrs, a); };
    e.getElementsByTagName = function (t) { return list(byTag(this, t, [])); };
    link(e, kids);
    return e;
  }
  var root = %s;
  var doc = {nodeType: 9, nodeName: '#document', nodeValue: null, documentElement: root};
  link(doc, [root]);
  doc.getElementsByTagName = function (t) { return list((t == '*' || root.nodeName == t ? [root] : []).concat(byTag(root, t, []))); };
  return doc;
})()
)JS";

}  // namespace

bool PVXMLScript::SetDocument(Scope scope, const PString& name, PXMLElement* root, PString& error)
{
  if (root == nullptr) {
    error = "no document";
    return false;
  }
  PString tree;
  if (!DomOf(tree, root, 0)) {
    error = "document nested too deeply";
    return false;
  }
  PString source(DomSource);
  const PINDEX at = source.Find("%s");
  source = source.Left(at) + tree + source.Mid(at + 2);
  CallArgs args{"declare", "sbsi", {name.c_str(), source.c_str()}, int(scope), 1};
  if (!Protected(*heap, args, 1, error))
    return false;
  duk_pop(heap->ctx);
  return true;
}
