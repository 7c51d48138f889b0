// The items of the play queue: audio waiting to be played to the caller.
#pragma once

#include <kalcore/kalcore.h>

#include "kalclass/url.h"

class PVXMLOutgoingChannel;

class PVXMLQueueItem : public PObject {
  PCLASSINFO(PVXMLQueueItem, PObject)

 public:
  PVXMLQueueItem(PINDEX repeat = 1, PINDEX delay = 0) : repeat(int(repeat)), delay(int(delay)) {}

  // Attaches the item's audio as the channel's read sub-channel.
  virtual bool Play(PVXMLOutgoingChannel& outgoingChannel) = 0;
  virtual void OnStart() {}
  virtual void OnStop() {}
  // Dropped without having been played to its end.
  virtual void OnFlush() {}

  int repeat;
  int delay;
};

class PVXMLQueueFilenameItem : public PVXMLQueueItem {
  PCLASSINFO(PVXMLQueueFilenameItem, PVXMLQueueItem)

 public:
  PVXMLQueueFilenameItem(const PFilePath& filename, PINDEX repeat = 1, PINDEX delay = 0, bool autoDelete = false)
      : PVXMLQueueItem(repeat, delay), filename(filename), autoDelete(autoDelete) {}

  bool Play(PVXMLOutgoingChannel& outgoingChannel) override;
  void OnStop() override;
  // Temporary files are removed even when they are not played to the end.
  void OnFlush() override { OnStop(); }

  PFilePath filename;
  bool autoDelete;
};

class PVXMLQueueDataItem : public PVXMLQueueItem {
  PCLASSINFO(PVXMLQueueDataItem, PVXMLQueueItem)

 public:
  PVXMLQueueDataItem(const PBYTEArray& data, PINDEX repeat = 1, PINDEX delay = 0)
      : PVXMLQueueItem(repeat, delay), data(data) {}

  bool Play(PVXMLOutgoingChannel& outgoingChannel) override;

  PBYTEArray data;
};

class PVXMLQueueURLItem : public PVXMLQueueItem {
  PCLASSINFO(PVXMLQueueURLItem, PVXMLQueueItem)

 public:
  PVXMLQueueURLItem(const PURL& url, PINDEX repeat = 1, PINDEX delay = 0) : PVXMLQueueItem(repeat, delay), url(url) {}

  bool Play(PVXMLOutgoingChannel& outgoingChannel) override;

  PURL url;
};
