/*
 * Turns the companion's account state into a list of workspace rows, or into an explanatory empty
 * page. Model signals lead to render(), which updates the rows and then calls remeasure(); a
 * finished measurement stores its result and renders again, and comparing requests keeps that
 * circle from running on. Showing the tab starts the reload loop, the subscription to downloaded
 * items and a measurement, and hiding it stops them. Coroutines outlive the calls that start them,
 * so they check their stop token after waiting, before they touch a member again.
 */
#include "Vantrel/shell/workspace_settings.h"

#include <QCheckBox>
#include <QCollator>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <algorithm>

#include "Vantrel/shell/byte_count.h"
#include "Vantrel/shell/elided_label.h"
#include "Vantrel/shell/plain_tool_tip.h"
#include "Vantrel/shell/secondary_text.h"
#include "Vantrel/shell/wrapped_label.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kReloadInterval = 30s;
constexpr int kDebounceMilliseconds = 500;
constexpr int kPictureSize = 34;

QString text(const std::string& value) { return QString::fromStdString(value); }

// A workspace's name or slug: one line, cut to the row's width.
ElidedLabel* elidedLabel(const char* objectName) {
  // Made without a parent: the layout it is added to gives it one, and that parent then owns it.
  auto* label = new ElidedLabel;
  label->setObjectName(objectName);
  return label;
}

QLabel* plainLabel(const QString& value, const char* objectName) {
  auto* label = new QLabel(value);
  label->setObjectName(objectName);
  // A QLabel by default guesses whether its text is markup; this shows angle brackets and
  // ampersands as written.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A run of digits without its leading zeros (one zero for a run of zeros).
QStringView significant(QStringView digits) {
  // Stopping one short of the end keeps the last digit: "007" gives "7" and "000" gives "0".
  qsizetype first = 0;
  while (first + 1 < digits.size() && digits[first] == u'0') ++first;
  // The result is a view into the caller's string, which must outlive it.
  return digits.sliced(first);
}

// The file views' name order: runs of digits compare by their numeric value,
// other runs by the locale's collation without letter case.
int compareNames(const QString& a, const QString& b, const QCollator& collator) {
  // Splits a name into alternating runs, so "Project 10" becomes "Project " and "10". A match is
  // at least one character long, which makes the front() calls below valid.
  static const QRegularExpression kRuns("\\d+|\\D+");
  auto left = kRuns.globalMatch(a);
  auto right = kRuns.globalMatch(b);
  while (left.hasNext() && right.hasNext()) {
    const QString x = left.next().captured();
    const QString y = right.next().captured();
    int order = 0;
    if (x.front().isDigit() && y.front().isDigit()) {
      const QStringView xs = significant(x);
      const QStringView ys = significant(y);
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare digit by digit. "10" against "2" is decided by the lengths 2 and 1. Nothing is
      // converted to an integer, so a long run of digits can't overflow.
      order = xs.size() != ys.size() ? (xs.size() < ys.size() ? -1 : 1) : xs.compare(ys);
    } else {
      order = collator.compare(x, y);
    }
    if (order != 0) return order;
  }
  // The runs compared so far were equal, so the name with runs left over sorts last: "Team" comes
  // before "Team2".
  return left.hasNext() ? 1 : (right.hasNext() ? -1 : 0);
}

}  // namespace

std::vector<WorkspaceListEntry> orderedWorkspaces(const Components::Schemas::WorkspaceCatalog& catalog) {
  std::map<std::string, int> sharing;
  // Names are counted over the whole catalog first, because the label of an early entry depends on
  // entries after it. The match is exact: "Design" and "design" do not count as shared.
  for (const auto& entry : catalog.workspaces) ++sharing[entry.workspace.name];
  std::vector<WorkspaceListEntry> listed;
  for (const auto& entry : catalog.workspaces) {
    const bool shared = sharing[entry.workspace.name] > 1;
    listed.push_back({entry, shared ? entry.workspace.name + " (" + entry.slug + ")" : entry.workspace.name});
  }
  QCollator collator{QLocale::system()};
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::stable_sort(listed.begin(), listed.end(), [&](const WorkspaceListEntry& a, const WorkspaceListEntry& b) {
    const int byName = compareNames(text(a.entry.workspace.name), text(b.entry.workspace.name), collator);
    // Names that differ only in leading zeros compare equal here, as "Room 07" and "Room 7" do,
    // and are ordered by slug.
    if (byName != 0) return byName < 0;
    return a.entry.slug < b.entry.slug;
  });
  return listed;
}

QString workspaceInitials(const QString& name) {
  // Skipping empty parts drops what leading and trailing white space would yield, so no piece
  // below is empty.
  const QStringList pieces = name.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
  QString initials;
  for (qsizetype index = 0; index < std::min<qsizetype>(2, pieces.size()); ++index) {
    // Cuts at a grapheme boundary rather than after one code unit, so that a letter with combining
    // marks or a surrogate pair stays whole.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, pieces[index]);
    const qsizetype end = graphemes.toNextBoundary();
    initials += pieces[index].left(end == -1 ? 1 : end);
  }
  return initials.toUpper();
}

UsageText usageText(const std::optional<WorkspaceDiskUsage>& usage) {
  if (!usage) return {QString("Calculating disk usage") + QChar(0x2026), {}};
  if (!usage->isAvailable()) return {"Disk usage unavailable", plainToolTip(text(usage->message()))};
  return {text(formatFileByteCount(usage->byteCount())) + " on this computer", {}};
}

// ---- WorkspaceSettingsImage ------------------------------------------------------

WorkspaceSettingsImage::WorkspaceSettingsImage(Companion& companion, QWidget* parent)
    : AvatarView(kPictureSize, Shape::roundedSquare, Symbol::folder, parent), companion_(companion) {
  setObjectName("workspacePicture");
}

// A load still waiting sees the stop when it resumes and returns without touching the freed
// widget.
WorkspaceSettingsImage::~WorkspaceSettingsImage() { running_.request_stop(); }

void WorkspaceSettingsImage::setEntry(const Components::Schemas::CatalogEntry& entry, const Uuid& session) {
  entry_ = entry;
  session_ = session;
  setInitials(workspaceInitials(text(entry.workspace.name)));
  // Reloads only for another session or revision, so the frequent renders of the tab don't fetch
  // the same artwork again. While hidden the entry is just stored, and showEvent() loads it.
  if (isVisible() && shown_ != Request{session, entry.avatarRevision}) restart();
  // Needed even without a reload, since a workspace can be renamed while its revision stays the
  // same.
  renderTooltip();
}

void WorkspaceSettingsImage::showEvent(QShowEvent* event) {
  AvatarView::showEvent(event);
  restart();
}

void WorkspaceSettingsImage::hideEvent(QHideEvent* event) {
  AvatarView::hideEvent(event);
  running_.request_stop();
  // The cancelled load may not have finished, so its request must not pass for one whose picture
  // is in place.
  shown_ = std::nullopt;
}

void WorkspaceSettingsImage::restart() {
  running_.request_stop();
  // A stop_source can't be reset once stopped, so each load gets a new one.
  running_ = std::stop_source();
  if (!entry_ || !session_) return;
  // The coroutine runs at once up to its first suspension, so shown_ is already set when this
  // returns, and it goes on after the local task handle is gone.
  QCoro::Task<> loading = load(*entry_, *session_, running_.get_token());
}

void WorkspaceSettingsImage::renderTooltip() {
  const QString tip = imageError_.isEmpty() ? (entry_ ? text(entry_->workspace.name) : QString()) : imageError_;
  setPlainToolTip(*this, tip);
}

// Takes its arguments by value, because entry_ and session_ may be replaced, or the widget
// destroyed, while it waits.
QCoro::Task<> WorkspaceSettingsImage::load(Components::Schemas::CatalogEntry entry, Uuid session,
                                           std::stop_token stop) {
  shown_ = Request{session, entry.avatarRevision};
  // Removing the old picture before the fetch means that a failed load leaves no artwork of
  // another revision behind.
  setImage(QImage());
  imageError_.clear();
  renderTooltip();
  if (!entry.avatarRevision) co_return;
  try {
    QCoro::Task<Bytes> fetching = companion_.workspaceArtwork(entry, session, stop);
    const Bytes bytes = co_await fetching;
    // After a stop a newer load may own the picture and the error, or the widget may be gone.
    if (stop.stop_requested()) co_return;
    QImage decoded = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
    // fromData() reports undecodable bytes by a null image; throwing sends that down the same path
    // as a failed fetch.
    if (decoded.isNull()) throw SyncError::invalidResponse("Workspace picture couldn\u2019t be read.");
    setImage(std::move(decoded));
  } catch (...) {
    // Cancelling can itself surface as an exception, which is no error to show and may arrive
    // after the widget's end.
    if (stop.stop_requested()) co_return;
    imageError_ = text(describeError(std::current_exception()).description);
  }
  renderTooltip();
}

// ---- WorkspaceSettings -------------------------------------------------------------

struct WorkspaceSettings::Row {
  // The root of the row, owned by the list through Qt's parentage. The other pointers are to its
  // descendants, so deleting this one frees them all; the Row itself owns nothing.
  QWidget* widget;
  WorkspaceSettingsImage* picture;
  ElidedLabel* name;
  ElidedLabel* slug;
  QLabel* usage;
  QCheckBox* sync;
};

WorkspaceSettings::WorkspaceSettings(Companion& companion, WorkspaceTabServices services, QWidget* parent)
    : QWidget(parent), companion_(companion), services_(std::move(services)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);
  // Page 0 is the list and page 1 the empty state. render() selects them by index, so the order of
  // the addWidget() calls matters.
  content_ = new QStackedWidget;
  auto* scroll = new QScrollArea;
  scroll->setObjectName("workspaceList");
  scroll->setWidgetResizable(true);
  list_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(list_);
  // The stretch stays last and pushes the rows to the top; renderRows() inserts at indexes before
  // it.
  rowsLayout_->addStretch();
  scroll->setWidget(list_);
  content_->addWidget(scroll);

  auto* empty = new QWidget;
  empty->setObjectName("workspacesEmpty");
  auto* emptyLayout = new QVBoxLayout(empty);
  auto* icon = new QLabel;
  icon->setPixmap(QIcon::fromTheme("folder", style()->standardIcon(QStyle::SP_DirIcon)).pixmap(48, 48));
  icon->setAlignment(Qt::AlignCenter);
  auto* title = plainLabel("Workspaces", "emptyTitle");
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  title->setFont(bold);
  title->setAlignment(Qt::AlignCenter);
  emptyText_ = plainLabel(QString(), "emptyDescription");
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyText_->setWordWrap(true);
  emptyLayout->addStretch();
  emptyLayout->addWidget(icon);
  emptyLayout->addWidget(title);
  emptyLayout->addWidget(emptyText_);
  emptyLayout->addStretch();
  content_->addWidget(empty);
  layout->addWidget(content_, 1);

  status_ = new WrappedLabel;
  status_->setObjectName("workspacesStatus");
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  useSecondaryText(*status_);
  layout->addWidget(status_);

  debounce_.setSingleShot(true);
  debounce_.setInterval(kDebounceMilliseconds);
  connect(&debounce_, &QTimer::timeout, this, [this] {
    // The set of workspaces is usually unchanged by a download, so without a new number
    // remeasure() would take the request for the one already made.
    ++diskChange_;
    remeasure();
  });
  for (auto changed : {&Companion::statusChanged, &Companion::mountedChanged, &Companion::busyChanged,
                       &Companion::accountMountChanged, &Companion::workspaceSelectionChanged}) {
    connect(&companion_, changed, this, &WorkspaceSettings::render);
  }
  // Shows what the model holds already. The tab isn't visible yet, so this starts no measurement.
  render();
}

WorkspaceSettings::~WorkspaceSettings() {
  // Destroying a stop_source doesn't request a stop, so each one is stopped explicitly.
  alive_.request_stop();
  // Once this returns, a handler has either posted its event, which Qt discards along with the
  // receiver, or finds the watch inactive.
  stopWatching();
  measurement_.request_stop();
  refreshing_.request_stop();
}

void WorkspaceSettings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshing_.request_stop();
  refreshing_ = std::stop_source();
  QCoro::Task<> loop = refreshLoop(refreshing_.get_token());
  watchMaterializedItems();
  // Forgetting the last request makes remeasure() start even if the workspaces are the same as
  // before.
  measuring_.reset();
  remeasure();
}

void WorkspaceSettings::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  refreshing_.request_stop();
  measurement_.request_stop();
  measuring_.reset();
  stopWatching();
  // A change already posted can still start the timer again after this. Its timeout then only
  // raises diskChange_, as remeasure() returns while the tab is hidden.
  debounce_.stop();
}

namespace {

// Keeps the observation `registering` yields in `watch` while it is active,
// else ends it at once. Touches nothing but `watch`: the tab may be gone.
template <class Watch>
QCoro::Task<> keepObservation(QCoro::Task<std::shared_ptr<fp::Observation>> registering,
                              std::shared_ptr<Watch> watch) {
  // Declared outside the locked block below, so that an observation that is not kept lives until
  // the lock is released.
  std::shared_ptr<fp::Observation> observation;
  try {
    observation = co_await registering;
  } catch (...) {
    co_return;  // no live updates; the tab still measures when shown
  }
  {
    std::lock_guard lock(watch->mutex);
    // The tab may have been hidden or destroyed while the registration was under way.
    if (watch->active) {
      watch->observation = std::move(observation);
      co_return;
    }
  }
  observation.reset();  // outside the lock: cancelling waits for a running handler, which takes it
}

}  // namespace

void WorkspaceSettings::watchMaterializedItems() {
  // An existing watch means the subscription is made or on its way; a second would report each
  // change twice.
  if (!services_.manager || watch_) return;
  watch_ = std::make_shared<MaterializedWatch>();
  // The handler holds its own reference to the watch, so the mutex outlives the tab. It uses
  // `this` only under that mutex and while active is true.
  auto changed = [this, watch = watch_] {
    std::lock_guard lock(watch->mutex);
    if (watch->active) {
      QMetaObject::invokeMethod(this, &WorkspaceSettings::materializedSetChanged, Qt::QueuedConnection);
    }
  };
  QCoro::Task<> keeping =
      keepObservation(companion_.observeMaterializedItems(services_.manager, std::move(changed)), watch_);
}

void WorkspaceSettings::stopWatching() {
  if (!watch_) return;
  std::shared_ptr<fp::Observation> observation;
  {
    std::lock_guard lock(watch_->mutex);
    // Also settles a registration still on its way: keepObservation() will find this false and end
    // the observation it receives.
    watch_->active = false;
    observation = std::move(watch_->observation);
  }
  // Lets the next show event subscribe anew, with a fresh watch.
  watch_.reset();
  observation.reset();  // outside the lock, as above
}

void WorkspaceSettings::materializedSetChanged() { debounce_.start(); }

QCoro::Task<> WorkspaceSettings::refreshLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    QCoro::Task<> reloading = companion_.reloadAccount(stop);
    co_await reloading;
    if (stop.stop_requested()) co_return;
    const auto& settings = companion_.settings();
    // Read after each reload. As long as no settings are known, the loop keeps polling.
    if (settings && !settings->pollsFinder()) co_return;  // pushes keep the account current
    try {
      QCoro::Task<> sleeping = services_.clock->sleep(kReloadInterval, stop);
      co_await sleeping;
    } catch (...) {
      // Whatever the sleep throws ends the loop; the next show event starts another.
      co_return;
    }
  }
}

WorkspaceSettings::UsageRequest WorkspaceSettings::currentRequest() const {
  UsageRequest request;
  const auto& account = companion_.accountMount();
  const auto& selection = companion_.workspaceSelection();
  if (account) request.session = account->sessionID();
  // With an account that is not mounted, the request names the session but no workspaces.
  if (companion_.mounted() && account && selection) {
    // A set makes two requests equal whatever the order of the catalog.
    for (const auto& entry : selection->entries(account->catalog())) request.workspaceIDs.insert(entry.workspace.id);
  }
  request.notification = diskChange_;
  return request;
}

void WorkspaceSettings::remeasure() {
  if (!isVisible()) return;
  const UsageRequest request = currentRequest();
  // measuring_ also names a finished measurement, so the render() at the end of measure() stops
  // here instead of measuring forever.
  if (measuring_ == request) return;
  measurement_.request_stop();
  measurement_ = std::stop_source();
  // Set before measure() is called: should that finish without suspending, its render() must
  // already find this request.
  measuring_ = request;
  QCoro::Task<> measuring = measure(request, measurement_.get_token());
}

QCoro::Task<> WorkspaceSettings::measure(UsageRequest request, std::stop_token stop) {
  QCoro::Task<DiskUsageMap> measuring = companion_.diskUsage(request.workspaceIDs, stop);
  DiskUsageMap result = co_await measuring;
  // The token is tested first because currentRequest() reads members, which are gone if the tab
  // was destroyed.
  if (stop.stop_requested() || currentRequest() != request) co_return;  // a stale measurement
  usage_ = std::move(result);
  // Kept with the sizes so that usageOf() doesn't show them under another session.
  usageSession_ = request.session;
  render();
}

void WorkspaceSettings::render() {
  status_->setText(text(companion_.status()));
  const auto& account = companion_.accountMount();
  const auto& selection = companion_.workspaceSelection();
  if (account && selection && !account->catalog().workspaces.empty()) {
    content_->setCurrentIndex(0);
    renderRows(*account, *selection);
  } else {
    content_->setCurrentIndex(1);
    if (!account) {
      emptyText_->setText("Sign in from General to see your workspaces.");
    } else if (selection) {
      emptyText_->setText(QString("You don") + QChar(0x2019) + "t have any workspaces yet.");
    } else {
      emptyText_->setText("Workspace settings are unavailable.");
    }
  }
  // Any change that led here may have altered the set to measure; an unchanged request costs only
  // a comparison.
  remeasure();
}

void WorkspaceSettings::renderRows(const AccountMount& account, const FinderWorkspaceSelection& selection) {
  const std::vector<WorkspaceListEntry> ordered = orderedWorkspaces(account.catalog());
  std::set<std::string> present;
  for (const auto& listed : ordered) present.insert(listed.entry.workspace.id);
  for (auto row = rows_.begin(); row != rows_.end();) {
    if (present.contains(row->first)) {
      ++row;
      continue;
    }
    // Takes the row's children with it. The id is still needed for listed_, so the map entry goes
    // last.
    delete row->second->widget;
    listed_.erase(row->first);
    row = rows_.erase(row);
  }
  int position = 0;
  for (const auto& listed : ordered) {
    const std::string& id = listed.entry.workspace.id;
    auto found = rows_.find(id);
    if (found == rows_.end()) {
      auto row = std::make_unique<Row>();
      row->widget = new QWidget(list_);
      row->widget->setObjectName(text("workspace-" + id));
      row->picture = new WorkspaceSettingsImage(companion_);
      row->name = elidedLabel("workspaceName");
      row->slug = elidedLabel("workspaceSlug");
      row->slug->setTextInteractionFlags(Qt::TextSelectableByMouse);
      row->usage = plainLabel(QString(), "workspaceUsage");
      row->sync = new QCheckBox;
      row->sync->setObjectName("workspaceSync");
      QLabel* slugCaption = plainLabel("Slug", "slugCaption");
      // The list type is spelled out because the elements mix QLabel and ElidedLabel pointers,
      // from which none can be deduced.
      for (QLabel* caption : std::initializer_list<QLabel*>{slugCaption, row->slug, row->usage}) useSecondaryText(*caption);
      auto* slugLine = new QHBoxLayout;
      slugLine->setSpacing(6);
      slugLine->addWidget(slugCaption);
      slugLine->addWidget(row->slug, 1);
      auto* lines = new QVBoxLayout;
      lines->setSpacing(3);
      lines->addWidget(row->name);
      lines->addLayout(slugLine);
      lines->addWidget(row->usage);
      auto* layout = new QHBoxLayout(row->widget);
      layout->setSpacing(10);
      layout->setContentsMargins(0, 4, 8, 4);
      layout->addWidget(row->picture);
      layout->addLayout(lines, 1);
      layout->addSpacing(12);
      layout->addWidget(row->sync);
      // Every toggle that rendering did not make is the user's: a click, a
      // key, or the accessible toggle action, which emits no click.
      connect(row->sync, &QCheckBox::toggled, this, [this, id](bool checked) { checkboxClicked(id, checked); });
      found = rows_.emplace(id, std::move(row)).first;
    }
    // Taking each row out and putting it back at its sorted position reorders the list without
    // recreating widgets, so the rows keep their pictures and state.
    rowsLayout_->removeWidget(found->second->widget);
    rowsLayout_->insertWidget(position++, found->second->widget);
    listed_[id] = listed;
    renderRow(*found->second, listed, account.sessionID(), selection.includes(id));
  }
  listSession_ = account.sessionID();
}

void WorkspaceSettings::renderRow(Row& row, const WorkspaceListEntry& listed, const Uuid& session, bool included) {
  row.picture->setEntry(listed.entry, session);
  const QString name = text(listed.entry.workspace.name);
  row.name->setFullText(name);
  setPlainToolTip(*row.name, name);
  row.slug->setFullText(text(listed.entry.slug));
  setPlainToolTip(*row.slug, text(listed.entry.slug));
  const std::optional<WorkspaceDiskUsage> measured = usageOf(listed.entry.workspace.id, session, included);
  const UsageText usage = usageText(measured);
  row.usage->setText(usage.text);
  row.usage->setToolTip(usage.tooltip);
  // Gives assistive tools the message itself, not the form plainToolTip() made for display.
  row.usage->setAccessibleDescription(measured && !measured->isAvailable() ? text(measured->message()) : QString());
  {
    // setChecked() emits toggled, which the handler would take for the user's choice and act on.
    const QSignalBlocker rendering(row.sync);
    row.sync->setChecked(included);
  }
  const QString syncs = text("Sync " + listed.label + " to this computer");
  row.sync->setAccessibleName(syncs);
  setPlainToolTip(*row.sync, syncs);
  // Holds for all rows, so no other change can be started while one runs or the removal question
  // is open.
  row.sync->setEnabled(!companion_.busy() && !showingRemoval_);
}

std::optional<WorkspaceDiskUsage> WorkspaceSettings::usageOf(const std::string& workspaceID, const Uuid& session,
                                                             bool included) const {
  // What isn't synced counts as zero bytes at once, without waiting for a measurement.
  if (!included || !companion_.mounted()) return WorkspaceDiskUsage::bytes(0);
  if (usageSession_ != session) return std::nullopt;
  const auto found = usage_.find(workspaceID);
  // A workspace added since the last measurement has no size yet and reads as being calculated.
  if (found == usage_.end()) return std::nullopt;
  return found->second;
}

void WorkspaceSettings::checkboxClicked(const std::string& workspaceID, bool checked) {
  const auto listed = listed_.find(workspaceID);
  if (listed == listed_.end() || !listSession_) return;
  // Copied before render(), which may overwrite or erase the entry in listed_.
  const WorkspaceListEntry entry = listed->second;
  const Uuid session = *listSession_;
  render();  // the box shows the stored choice until the model changes it
  if (checked) {
    QCoro::Task<> turningOn = companion_.perform([this, entry, session](Settings settings) {
      return companion_.setFinderSync(true, entry.entry, session, std::move(settings));
    });
    return;
  }
  QCoro::Task<> asking = confirmRemoval(entry, session, alive_.get_token());
}

QCoro::Task<> WorkspaceSettings::confirmRemoval(WorkspaceListEntry listed, Uuid session, std::stop_token alive) {
  // The flag comes before render(), which disables the checkboxes because of it; after the answer
  // the same pair enables them again unless the model is busy.
  showingRemoval_ = true;
  render();
  // The two numbers at the end are indexes into the buttons: 0 is the cancel button, 1 the
  // destructive one.
  Alert alert{"Remove \u201c" + listed.label + "\u201d from this computer?",
              "This removes downloaded copies from this computer and stops syncing the workspace to it. Your "
              "workspace and files will still be available in Vantrel.",
              {"Cancel", "Remove from This Computer"},
              0,
              1};
  QCoro::Task<int> asking = services_.alerts->present(std::move(alert));
  const int chosen = co_await asking;
  if (alive.stop_requested()) co_return;  // the tab is gone: `this` is freed
  showingRemoval_ = false;
  render();
  // Only the index of the remove button goes on; with any other answer the stored choice stands.
  if (chosen != 1) co_return;
  QCoro::Task<> turningOff = companion_.perform([this, listed, session](Settings settings) {
    return companion_.setFinderSync(false, listed.entry, session, std::move(settings));
  });
  co_await turningOff;
}

}  // namespace vantrel
