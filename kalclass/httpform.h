// Typed fields of administration forms, forms whose pages carry form
// directives, and forms bound to a section of the configuration store.
#pragma once

#include "kalclass/html.h"
#include "kalclass/httpsrvr.h"

#include <map>
#include <memory>
#include <ostream>
#include <vector>

// ---------------------------------------------------------------------------
// One value of a form.

class PHTTPField : public PObject {
  PCLASSINFO(PHTTPField, PObject)

public:
  // A null title is the name; a null help is empty.
  PHTTPField(const char* name, const char* title, const char* help);
  ~PHTTPField() override;

  const PCaselessString& GetBaseName() const { return baseName; }
  const PCaselessString& GetFullName() const { return fullName; }
  const PString& GetTitle() const { return title; }
  const PString& GetHelp() const { return help; }
  bool IsPendingLayout() const { return pendingLayout; }
  // The help line of the default layout (what the field does, its default).
  void SetHelp(const PString& text) { help = text; }
  // The id of the field's control, for its label: the full name with every
  // character but letters and digits made '-'.
  PString GetControlId() const;
  void SetPendingLayout(bool pending) { pendingLayout = pending; }

  virtual void SetName(const PString& newName);
  // This field when its full name is `name` (ignoring case), else null.
  virtual PHTTPField* FindByName(const PString& name);
  // Same kind, names, title, help and initial value; current = initial.
  virtual PHTTPField* CloneField() const = 0;
  // Puts the full name for the base name in the form directives and named
  // tags of text[start, finish]; `finish` (P_MAX_INDEX: to the end) follows
  // the changes in length.
  virtual void QualifyNames(PString& text, PINDEX start, PINDEX& finish) const;
  virtual void WriteControl(PHTML& html) const = 0;
  // An "<input ...>" tag with this field's value put in.
  virtual PString FillInput(const PString& tag) const;
  // The text between a select's tags with the option of this value selected.
  virtual PString FillSelect(const PString& options) const;
  virtual void WriteHeadings(PHTML& html) const;
  virtual PString GetValue(bool initial = false) const = 0;
  virtual void SetValue(const PString& value) = 0;
  virtual void LoadFromConfig(PConfig& cfg);
  virtual void SaveToConfig(PConfig& cfg) const;
  // Whether a posted text is acceptable; when not, the reason goes to `msg`.
  virtual bool IsValid(const PString& value, std::ostream& msg) const;
  virtual void CollectNames(PStringList& names) const;
  virtual void SetFromData(const PStringToString& data);
  virtual bool ValidateData(const PStringToString& data, std::ostream& msg) const;

  // A full name as a configuration key: "Section\Key" or a key alone (of the
  // store's default section).
  enum KeyKind { NoKey, KeyOnly, SectionAndKey };
  static KeyKind SplitKeyName(const PString& name, PString& section, PString& key);

protected:
  // Copies names, title and help of this field into `clone`.
  PHTTPField* CopyBase(PHTTPField* clone) const;

  PCaselessString baseName;
  PCaselessString fullName;
  PString title;
  PString help;
  bool pendingLayout = true;
};

// A group of fields; owns them.
class PHTTPCompositeField : public PHTTPField {
  PCLASSINFO(PHTTPCompositeField, PHTTPField)

public:
  PHTTPCompositeField(const char* name = nullptr, const char* title = nullptr, const char* help = nullptr);
  ~PHTTPCompositeField() override;

  void SetName(const PString& newName) override;
  PHTTPField* FindByName(const PString& name) override;
  PHTTPField* CloneField() const override;
  void QualifyNames(PString& text, PINDEX start, PINDEX& finish) const override;
  void WriteControl(PHTML& html) const override;
  PString FillInput(const PString& tag) const override;
  void WriteHeadings(PHTML& html) const override;
  PString GetValue(bool initial = false) const override;
  void SetValue(const PString& value) override;
  void LoadFromConfig(PConfig& cfg) override;
  void SaveToConfig(PConfig& cfg) const override;
  void CollectNames(PStringList& names) const override;
  void SetFromData(const PStringToString& data) override;
  bool ValidateData(const PStringToString& data, std::ostream& msg) const override;
  virtual PINDEX GetCount() const;

  // Takes ownership.
  void Append(PHTTPField* field);
  PHTTPField& operator[](PINDEX i) const { return *subFields[i]; }

protected:
  std::vector<std::unique_ptr<PHTTPField>> subFields;
};

class PHTTPStringField : public PHTTPField {
  PCLASSINFO(PHTTPStringField, PHTTPField)

public:
  PHTTPStringField(const char* name, PINDEX size, const char* initVal = nullptr, const char* help = nullptr);

  PHTTPField* CloneField() const override;
  void WriteControl(PHTML& html) const override;
  PString GetValue(bool initial = false) const override;
  void SetValue(const PString& newValue) override;

  PINDEX GetSize() const { return size; }

protected:
  PString value;
  PString initialValue;
  PINDEX size;
};

// Shown, posted and stored TEA-encoded with the installation's "Password
// Key"; `value` holds the password in clear.
class PHTTPPasswordField : public PHTTPStringField {
  PCLASSINFO(PHTTPPasswordField, PHTTPStringField)

public:
  PHTTPPasswordField(const char* name, PINDEX size, const char* initVal = nullptr, const char* help = nullptr);

  PHTTPField* CloneField() const override;
  void WriteControl(PHTML& html) const override;
  PString GetValue(bool initial = false) const override;
  void SetValue(const PString& newValue) override;
  // An empty post keeps the password; a new one must match its confirmation
  // (posted under the name followed by ConfirmSuffix) when one is posted.
  void SetFromData(const PStringToString& data) override;
  bool ValidateData(const PStringToString& data, std::ostream& msg) const override;
  static constexpr const char* ConfirmSuffix = " Confirm";
  // A page's own password input is left empty too.
  PString FillInput(const PString& tag) const override;

  // The encoded form of a clear password.
  static PString Encrypt(const PString& clear);
  // The clear password of an encoded text; false when it is not one.
  static bool Decrypt(const PString& encoded, PString& clear);
  // The clear password of an encoded text, or the text itself.
  static PString Decrypt(const PString& text);
};

class PHTTPIntegerField : public PHTTPField {
  PCLASSINFO(PHTTPIntegerField, PHTTPField)

public:
  PHTTPIntegerField(const char* name, int low, int high, int initVal = 0, const char* units = nullptr,
                    const char* help = nullptr);

  PHTTPField* CloneField() const override;
  void WriteControl(PHTML& html) const override;
  PString GetValue(bool initial = false) const override;
  void SetValue(const PString& newValue) override;
  void LoadFromConfig(PConfig& cfg) override;
  void SaveToConfig(PConfig& cfg) const override;
  // Only a whole decimal number within [low, high] passes.
  bool IsValid(const PString& newVal, std::ostream& msg) const override;

  int GetLow() const { return low; }
  int GetHigh() const { return high; }
  int GetIntValue() const { return value; }
  const PString& GetUnits() const { return units; }
  void SetUnits(const PString& text) { units = text; }

protected:
  int low;
  int high;
  int value;
  int initialValue;
  PString units;
};

class PHTTPBooleanField : public PHTTPField {
  PCLASSINFO(PHTTPBooleanField, PHTTPField)

public:
  PHTTPBooleanField(const char* name, bool initVal = false, const char* help = nullptr);

  PHTTPField* CloneField() const override;
  void WriteControl(PHTML& html) const override;
  PString FillInput(const PString& tag) const override;
  PString GetValue(bool initial = false) const override;
  void SetValue(const PString& newValue) override;
  void LoadFromConfig(PConfig& cfg) override;
  void SaveToConfig(PConfig& cfg) const override;

  bool GetBoolValue() const { return value; }

protected:
  bool value;
  bool initialValue;
};

// ---------------------------------------------------------------------------
// A page with form directives, filled in on GET and answered on POST.
//
// The fields are guarded by the form's mutex, so concurrent requests to one
// form see and change whole sets of values. A POST whose Origin (or, without
// one, Referer) names another host than the request's Host is refused with
// 403 before any field changes.

class PHTTPForm : public PHTTPString {
  PCLASSINFO(PHTTPForm, PHTTPString)

public:
  explicit PHTTPForm(const PURL& url);
  PHTTPForm(const PURL& url, const PHTTPAuthority& auth);
  PHTTPForm(const PURL& url, const PHTTPAuthority* auth);

  // Takes ownership; a second field of the same full name is an assertion
  // (and is added all the same).
  PHTTPField* AddField(PHTTPField* field);

  enum BuildOptions { CompletePage, InsideForm, InsidePage };
  void BuildLayout(PHTML& html, BuildOptions option = CompletePage);

  void OnLoadedText(PHTTPRequest& request, PString& text) override;
  bool Post(PHTTPRequest& request, const PStringToString& data, PHTML& replyMessage) override;

  PHTTPCompositeField& GetFields() { return fields; }
  const PHTTPCompositeField& GetFields() const { return fields; }
  PMutex& GetMutex() { return mutex; }

  // The posted data fit for a log: the values of password fields left out.
  PStringToString GetLoggableData(const PStringToString& data) const;
  // True when the request may post: no Origin/Referer, or one naming the
  // request's own Host.
  static bool IsSameOrigin(const PHTTPRequest& request);

protected:
  // Post without its result: true when the values were accepted and set.
  bool PostData(PHTTPRequest& request, const PStringToString& data, PHTML& replyMessage);
  // The start of a reply page of its own: the title, an opening body and
  // the title as a heading.
  virtual void WriteReplyHead(PHTML& replyMessage, const char* title);
  // A rejected post whose reply was empty is answered with the form's own
  // page, showing the posted values and each message beside its field.
  void ShowRejected(PHTTPRequest& request, const PStringToString& data, const PString& messages,
                    PHTML& replyMessage);

  // Set by PostData when the reply already has its controls filled in.
  bool replyFilled = false;
  // Messages of the fields of a rejected post, while its reply is filled in.
  std::map<PCaselessString, PString> fieldErrors;
  PHTTPCompositeField fields;
  PStringSet fieldNames;
  mutable PMutex mutex;
};

// A form whose fields are loaded from and stored to one configuration section.
class PHTTPConfig : public PHTTPForm {
  PCLASSINFO(PHTTPConfig, PHTTPForm)

public:
  PHTTPConfig(const PURL& url, const PString& section);
  PHTTPConfig(const PURL& url, const PString& section, const PHTTPAuthority& auth);
  PHTTPConfig(const PURL& url, const PString& section, const PHTTPAuthority* auth);

  void OnLoadedText(PHTTPRequest& request, PString& text) override;
  bool Post(PHTTPRequest& request, const PStringToString& data, PHTML& replyMessage) override;

  PString GetConfigSection() const;
  void SetConfigSection(const PString& sect);

protected:
  // The configuration as it would be with the posted values (`pending`, not
  // written yet): false, with what is wrong in `problems`, refuses them and
  // nothing is stored. The base accepts everything.
  virtual bool CheckPending(const PConfig& pending, PString& problems);
  // The answer to a post whose configuration is not stored, and why.
  void NotStoredReply(PHTML& reply, PHTTPRequest& request, const char* title, const PString& why);

  PString section;
};
