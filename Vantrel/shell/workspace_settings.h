// WorkspaceSettings: the Workspaces tab: the account's workspaces, one row
// each (picture, name, slug, downloaded size, and a "Sync to this computer"
// checkbox), or an empty state; the model's status below.
//
// While on screen it keeps itself current: it reloads the account at once
// and every 30 seconds after the previous reload ended (once only when
// pushes are enabled with an environment); it measures the disk usage of
// the synced workspaces again whenever the set to measure or the session
// changes, and 500 ms after the last of a burst of changes to the
// downloaded items. Rows are kept by workspace id across renders. Clearing
// a checkbox asks first ("Remove “<label>” from this computer?").
//
// Nothing here waits on another process: the changes of the downloaded items
// are subscribed to on the model's workers. Every coroutine of the tab stops
// with it, touching nothing of a destroyed tab. GUI thread only.
#pragma once

#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Vantrel/model/alert_presenter.h"
#include "Vantrel/model/companion.h"
#include "Vantrel/model/continuous_clock.h"
#include "Vantrel/shell/avatar_view.h"
#include "platform/fileprovider/manager.h"

class QCheckBox;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace vantrel {

// What the tab needs besides the model.
struct WorkspaceTabServices {
  std::shared_ptr<ContinuousClock> clock;   // the 30-second reload rhythm
  std::shared_ptr<fp::Manager> manager;     // changes of the downloaded items
  std::shared_ptr<AlertPresenter> alerts;   // the removal confirmation
};

// One row of the list in display order, with the label that names it.
struct WorkspaceListEntry {
  Components::Schemas::CatalogEntry entry;
  std::string label;  // the name, or "Name (slug)" when another entry shares the name
};

// Sorted by name in the locale's numeric, case-insensitive order, then by
// slug in code-point order.
std::vector<WorkspaceListEntry> orderedWorkspaces(const Components::Schemas::WorkspaceCatalog& catalog);

// The first character of each of the first two white-space-separated pieces
// of `name`, upper-cased; empty for a name of white space only.
QString workspaceInitials(const QString& name);

// The usage line of a row: "Calculating disk usage…" for none, "Disk usage
// unavailable" with the reason as tooltip, or "<bytes> on this computer".
struct UsageText {
  QString text;
  QString tooltip;
};
UsageText usageText(const std::optional<WorkspaceDiskUsage>& usage);

// A workspace's 34 x 34 picture: its artwork, loaded for (session, avatar
// revision) when shown and again when either changes, else its initials.
class WorkspaceSettingsImage : public AvatarView {
  Q_OBJECT

 public:
  WorkspaceSettingsImage(Companion& companion, QWidget* parent = nullptr);
  ~WorkspaceSettingsImage() override;

  void setEntry(const Components::Schemas::CatalogEntry& entry, const Uuid& session);
  const QString& imageError() const noexcept { return imageError_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Request {
    Uuid session;
    std::optional<std::string> revision;
    friend bool operator==(const Request&, const Request&) = default;
  };
  void restart();
  void renderTooltip();
  QCoro::Task<> load(Components::Schemas::CatalogEntry entry, Uuid session, std::stop_token stop);

  Companion& companion_;
  std::optional<Components::Schemas::CatalogEntry> entry_;
  std::optional<Uuid> session_;    // the session of the list the picture is in
  std::optional<Request> shown_;   // the request of the running or last load; none while hidden
  QString imageError_;
  std::stop_source running_;
};

class WorkspaceSettings : public QWidget {
  Q_OBJECT

 public:
  WorkspaceSettings(Companion& companion, WorkspaceTabServices services, QWidget* parent = nullptr);
  ~WorkspaceSettings() override;

  // Recomputes the list or empty state, every row, and restarts the
  // measurement when its request changed.
  void render();

  bool showingRemoval() const noexcept { return showingRemoval_; }
  // A downloaded-items change arrived (the debounce restarts).
  void materializedSetChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Row;
  struct UsageRequest {
    std::optional<Uuid> session;
    std::set<std::string> workspaceIDs;
    int notification = 0;
    friend bool operator==(const UsageRequest&, const UsageRequest&) = default;
  };

  UsageRequest currentRequest() const;
  void remeasure();
  QCoro::Task<> measure(UsageRequest request, std::stop_token stop);
  QCoro::Task<> refreshLoop(std::stop_token stop);
  void renderRows(const AccountMount& account, const FinderWorkspaceSelection& selection);
  void renderRow(Row& row, const WorkspaceListEntry& listed, const Uuid& session, bool included);
  std::optional<WorkspaceDiskUsage> usageOf(const std::string& workspaceID, const Uuid& session, bool included) const;
  void checkboxClicked(const std::string& workspaceID, bool checked);
  // `alive` is stopped when the tab is destroyed.
  QCoro::Task<> confirmRemoval(WorkspaceListEntry listed, Uuid session, std::stop_token alive);
  // Subscribes to the changes of the downloaded items while the tab is
  // shown; stopWatching() ends the subscription, also one still on its way.
  void watchMaterializedItems();
  void stopWatching();

  Companion& companion_;
  WorkspaceTabServices services_;
  QStackedWidget* content_;
  QWidget* list_;
  QVBoxLayout* rowsLayout_;
  QLabel* emptyText_;
  QLabel* status_;
  std::map<std::string, std::unique_ptr<Row>> rows_;  // by workspace id
  std::map<std::string, WorkspaceListEntry> listed_;  // what each row shows
  std::optional<Uuid> listSession_;                   // the session the rows were built for

  bool showingRemoval_ = false;
  DiskUsageMap usage_;
  std::optional<Uuid> usageSession_;
  int diskChange_ = 0;
  std::optional<UsageRequest> measuring_;  // the request of the running or last measurement
  std::stop_source measurement_;
  std::stop_source refreshing_;
  QTimer debounce_;
  // One subscription, shared with the worker that registers it and with its
  // handler, which posts to the tab only while `active` (read and written
  // under `mutex`, so the tab never dies during a post).
  struct MaterializedWatch {
    std::mutex mutex;
    bool active = true;
    std::shared_ptr<fp::Observation> observation;  // once registered, while active
  };
  std::shared_ptr<MaterializedWatch> watch_;  // the subscription while shown; null while hidden
  std::stop_source alive_;                    // stopped by the destructor
};

}  // namespace vantrel
