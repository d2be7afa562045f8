/*
 * Draws the connection dashboard with gtkmm widgets and Cairo, and keeps it in step with the
 * session it shows. ConnectionDashboardView holds the header bar and builds one tab's view at a
 * time: a click on a tab only stores the index in the host's observable, and the change to that
 * value leads to show_tab, which replaces the content. The metrics tab and the toolbar button
 * observe the same kind of Metrics source and rebuild their models at each notice, behind a shared
 * flag that ends with the widget. Within the metrics tab the charts share one ChartHover, so a
 * pointer over one chart redraws the read-out in each. Colours of the dashboard's own style
 * classes are installed once per process, before the widgets that use them are built.
 */
#include "dashboard/gtk/dashboard_view.hpp"

#include <algorithm>
#include <cmath>
#include <cairomm/context.h>
#include <cairomm/refptr.h>
#include <gdkmm/display.h>
#include <gdkmm/rectangle.h>
#include <glibmm/main.h>
#include <glibmm/ustring.h>
#include <glibmm/value.h>
#include <gtkmm/accessible.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/expander.h>
#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/widget.h>

#include "platform/i18n.hpp"
#include "ui/gtk/common.hpp"
#include "ui/gtk/controls.hpp"
#include "ui/model/icons.hpp"
#include "zul/log.hpp"

namespace zul::viewer {
namespace {

// The accent colour of the charts.
constexpr double kChartRed = 0.21, kChartGreen = 0.52, kChartBlue = 0.89;
// The upper half of the read-out's label lies in this band, since draw centres the label on the
// plot's top edge. A label more than 32 pixels high would start above the drawing area.
constexpr int kChartBand = 16;     // empty band above the plot
constexpr int kChartAxisRight = 56;  // the value axis at its narrowest
constexpr int kChartAxisGap = 4;     // between the plot and the axis labels, and after them
// Room for the time labels, which start 2 pixels below the plot and so have 16 pixels of height.
constexpr int kChartAxisBottom = 18;
constexpr int kChartLeft = 4;

// The label is managed, so the container it is appended to takes care of its lifetime. WORD_CHAR
// breaks even inside a long word such as a path, which lets narrow layouts hold it without a wider
// minimum.
Gtk::Label *dashboard_label(const std::string &text, const char *css = nullptr, bool expand = false) {
  auto *label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_wrap(true);
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  if (css) label->add_css_class(css);
  label->set_hexpand(expand);
  return label;
}

// A titled group of rows, as a grouped form shows it.
Gtk::Box *dashboard_section(Gtk::Box &parent, const std::string &title) {
  // An empty title leaves the header out and gives a bare frame, as the metrics tab uses for its
  // first row.
  if (!title.empty()) {
    auto *header = dashboard_label(title, "zul-headline");
    header->set_margin_top(12);
    parent.append(*header);
  }
  auto *frame = Gtk::make_managed<Gtk::Frame>();
  auto *rows = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  rows->set_margin(8);
  frame->set_child(*rows);
  parent.append(*frame);
  // Callers get the box inside the frame, not the frame, so what they append lands within the
  // border.
  return rows;
}

// An empty value gives a row of the label alone, and value_css is then not read. Otherwise the
// label takes the spare width and so pushes the value to the trailing edge.
void dashboard_row(Gtk::Box &rows, const std::string &label, const std::string &value, const char *value_css,
                   const char *label_css = nullptr) {
  auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  row->append(*dashboard_label(label, label_css, true));
  if (!value.empty()) {
    auto *v = dashboard_label(value, value_css);
    v->set_xalign(1);
    v->set_selectable(true);
    row->append(*v);
  }
  rows.append(*row);
}

// Used both to measure and to draw the axis labels, so the widths found by measure_axis match what
// is painted. Pango counts font sizes in units of 1/PANGO_SCALE point, hence the factor for 8
// points.
Glib::RefPtr<Pango::Layout> chart_layout(Gtk::Widget &widget, const std::string &text) {
  auto layout = widget.create_pango_layout(text);
  Pango::FontDescription font;
  font.set_size(8 * PANGO_SCALE);
  layout->set_font_description(font);
  return layout;
}

// Draws text with its top at y. anchor_x is the share of the text's width that lies left of x: a
// text 40 pixels wide at x = 200 starts at 200 with anchor 0, at 180 with 0.5 and at 160 with 1.
void chart_text(const Cairo::RefPtr<Cairo::Context> &cr, Gtk::Widget &widget, const std::string &text, double x,
                double y, double anchor_x) {
  auto layout = chart_layout(widget, text);
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  cr->move_to(x - anchor_x * w, y);
  layout->show_in_cairo_context(cr);
}

void dashboard_install_style() {
  ui::install_style();
  static bool installed = false;
  auto display = Gdk::Display::get_default();
  // Without a display the flag stays false, so a later call tries again. Once installed, the
  // provider is not added a second time, however many dashboards and buttons are made.
  if (installed || !display) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(
      ".zul-tertiary { color: alpha(currentColor, 0.35); }"
      ".zul-dashboard-badge { padding: 2px 6px; border-radius: 999px; background-color: alpha(currentColor, 0.15); }");
  Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  installed = true;
}

}  // namespace

// An unchanged time returns early, which spares a redraw of each chart for pointer moves that
// resolve to the same time.
void ChartHover::set(std::optional<Time> value) {
  if (value == value_) return;
  value_ = value;
  // The loop runs over a copy, so a listener that calls listen meanwhile cannot invalidate the
  // iteration. One added that way is first told at the next change.
  auto listeners = listeners_;
  for (auto &l : listeners) l();
}

// ---- the chart -----------------------------------------------------------------

MetricChartView::MetricChartView(MetricChartModel model, std::shared_ptr<ChartHover> hover)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), model_(std::move(model)), hover_(std::move(hover)) {
  // 136 pixels in all; after the 16 above and the 18 below, the plot itself is 102 high.
  area_.set_content_height(kChartBand + 120);
  area_.set_hexpand(true);
  area_.set_draw_func(sigc::mem_fun(*this, &MetricChartView::draw));
  auto motion = Gtk::EventControllerMotion::create();
  // Only the horizontal position counts, so the read-out follows the pointer at whatever height it
  // is over the drawing area, the label margins included.
  motion->signal_motion().connect([this](double x, double) { hover_at(x); });
  motion->signal_leave().connect([this] { hover_at(std::nullopt); });
  area_.add_controller(motion);
  append(area_);
  legend_.set_homogeneous(true);
  append(legend_);
  measure_axis();
  update_legend();
  // The hover is shared between charts, so this redraw also comes when the pointer is over another
  // one. The listener captures this and cannot be taken back, so the hover must not be set after
  // the chart is gone.
  hover_->listen([this] { area_.queue_draw(); });
}

// The axis is measured again before the redraw because new labels can change the plot's width. The
// hover is left alone: a pointer at rest keeps its read-out, worked out anew from the new points.
void MetricChartView::set_model(MetricChartModel model) {
  model_ = std::move(model);
  measure_axis();
  update_legend();
  area_.queue_draw();
}

// The value axis as wide as its widest label ("1000 kbps" was cut to "1000
// kbp" at a fixed width), never narrower than before.
void MetricChartView::measure_axis() {
  int widest = 0;
  for (const auto &mark : model_.y_axis()) {
    int w = 0, h = 0;
    chart_layout(area_, mark.label)->get_pixel_size(w, h);
    widest = std::max(widest, w);
  }
  // A widest label of 60 pixels gives 60 + 8 = 68; one of 30 gives 38 and falls back to 56.
  axis_right_ = std::max(kChartAxisRight, widest + kChartAxisGap * 2);
}

// The one source of the plot's geometry for both drawing and pointer positions. At 500 pixels wide
// with an axis of 56 the plot is 440 wide. Before the first layout the area's width is 0 and the
// difference negative, so the floor of 1 keeps the size positive.
Gdk::Rectangle MetricChartView::plot_rect() const {
  const int w = std::max(1, area_.get_width() - kChartLeft - axis_right_);
  const int h = std::max(1, area_.get_height() - kChartBand - kChartAxisBottom);
  return Gdk::Rectangle(kChartLeft, kChartBand, w, h);
}

void MetricChartView::hover_at(std::optional<double> x) {
  if (!x) {
    hover_->set(std::nullopt);
    return;
  }
  const auto plot = plot_rect();
  // The model counts from the plot's left edge, not the drawing area's: a pointer at 224 becomes
  // offset 220. Over the axis labels the offset can exceed the plot's width, and left of the plot
  // it is negative.
  hover_->set(model_.time_at(*x - plot.get_x(), plot.get_width()));
}

// Rebuilds the columns instead of updating them, so the number of legend items may differ from one
// model to the next. The box is homogeneous, which keeps the columns equally wide.
void MetricChartView::update_legend() {
  while (auto *child = legend_.get_first_child()) legend_.remove(*child);
  for (const auto &item : model_.legend()) {
    auto *column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto *title = Gtk::make_managed<Gtk::Label>(item.title);
    title->add_css_class("zul-secondary");
    auto *value = Gtk::make_managed<Gtk::Label>(item.value);
    for (auto *label : {title, value}) {
      label->set_wrap(true);
      label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
      label->set_justify(Gtk::Justification::CENTER);
    }
    column->append(*title);
    column->append(*value);
    column->set_hexpand(true);
    legend_.append(*column);
  }
}

// Later steps paint over earlier ones: grid and labels, the area, the line, the average, then the
// read-out on top. The size passed in is left unused in favour of plot_rect, so that what is drawn
// and what hover_at computes agree.
void MetricChartView::draw(const Cairo::RefPtr<Cairo::Context> &cr, int width, int height) {
  (void)width;
  (void)height;
  const auto plot = plot_rect();
  const double px = plot.get_x(), py = plot.get_y(), pw = plot.get_width(), ph = plot.get_height();
  const double top = model_.domain_top();
  // Cairo's y grows downwards, so the share of the domain is taken off the bottom edge. With py =
  // 16, ph = 102 and top = 100, a value of 25 lands at 118 - 25.5 = 92.5. Values outside the
  // domain are held at the plot's edge.
  auto y_of = [&](double v) { return py + ph - std::clamp(v / top, 0.0, 1.0) * ph; };

  // Value axis: grid lines and labels on the trailing side.
  const auto fg = area_.get_style_context()->get_color();
  cr->set_line_width(0.5);
  for (const auto &mark : model_.y_axis()) {
    const double y = y_of(mark.value);
    cr->set_source_rgba(fg.get_red(), fg.get_green(), fg.get_blue(), 0.25);
    cr->move_to(px, y);
    cr->line_to(px + pw, y);
    cr->stroke();
    cr->set_source_rgba(fg.get_red(), fg.get_green(), fg.get_blue(), 0.7);
    // Starting 6 pixels above the grid line sets the small text roughly level with it.
    chart_text(cr, area_, mark.label, px + pw + kChartAxisGap, y - 6, 0);
  }
  // Time axis labels below the plot.
  const auto marks = model_.x_axis(MetricSeries::Time::clock::now());
  // Five marks stand at the quarters of the plot: with px = 4 and pw = 440 they are at 4, 114,
  // 224, 334 and 444. The first starts at its mark and the last ends at its own, so neither sticks
  // out past the plot, while those between are centred. A mark without a label is skipped.
  for (int i = 0; i < 5; ++i) {
    if (!marks[i].label) continue;
    const double x = px + pw * i / 4.0;
    chart_text(cr, area_, *marks[i].label, x, py + ph + 2, i == 0 ? 0 : i == 4 ? 1 : 0.5);
  }

  const auto &points = model_.series().points;
  if (!points.empty()) {
    // A point for which the model gives no position is put at the plot's left edge.
    auto x_at = [&](const MetricSeries::Point &p) { return px + model_.x_of(p.timestamp, pw).value_or(0); };
    // The area under the line, a gradient from 0.15 to 0.02.
    cr->move_to(x_at(points.front()), py + ph);
    // The outline goes from the baseline up to the first point, along the points in their stored
    // order and back down after the last, so the points need to be in time order for a sensible
    // shape.
    for (const auto &p : points) cr->line_to(x_at(p), y_of(model_.plotted(p.value)));
    cr->line_to(x_at(points.back()), py + ph);
    cr->close_path();
    // The gradient's coordinates are those of the drawing area, not of the filled shape, so equal
    // heights get equal opacity whatever the data.
    auto gradient = Cairo::LinearGradient::create(0, py, 0, py + ph);
    gradient->add_color_stop_rgba(0, kChartRed, kChartGreen, kChartBlue, 0.15);
    gradient->add_color_stop_rgba(1, kChartRed, kChartGreen, kChartBlue, 0.02);
    cr->set_source(gradient);
    cr->fill();
    cr->set_source_rgb(kChartRed, kChartGreen, kChartBlue);
    cr->set_line_width(2);
    // The fill above consumed its path, so the line is traced again, this time without the sides
    // and the baseline, which would otherwise be stroked too.
    bool first = true;
    for (const auto &p : points) {
      if (first) {
        cr->move_to(x_at(p), y_of(model_.plotted(p.value)));
        first = false;
      } else {
        cr->line_to(x_at(p), y_of(model_.plotted(p.value)));
      }
    }
    if (points.size() == 1) cr->rel_line_to(0.01, 0);
    cr->stroke();
  }
  if (auto average = model_.average_line()) {
    cr->set_source_rgba(kChartRed, kChartGreen, kChartBlue, 0.6);
    cr->set_line_width(1);
    cr->set_dash(std::vector<double>{4, 3}, 0);
    cr->move_to(px, y_of(*average));
    cr->line_to(px + pw, y_of(*average));
    cr->stroke();
    // Dashes stay set on the context, so without this the strokes after it would be dashed in the
    // same pattern.
    cr->unset_dash();
  }
  // The read-out: a dashed guide line under a label kept inside the plot.
  if (auto readout = model_.readout(hover_->value())) {
    // The guide stands at the time of the point being read out, not at the pointer, so line and
    // text speak of the same sample. If that point has no position in the plot, neither is drawn.
    const auto at = model_.x_of(readout->point.timestamp, pw);
    if (at) {
      const double x = px + *at;
      cr->set_source_rgba(fg.get_red(), fg.get_green(), fg.get_blue(), 0.6);
      cr->set_line_width(0.5);
      cr->set_dash(std::vector<double>{4, 2}, 0);
      cr->move_to(x, py);
      cr->line_to(x, py + ph);
      cr->stroke();
      cr->unset_dash();
      auto layout = area_.create_pango_layout(readout->text);
      int tw = 0, th = 0;
      layout->get_pixel_size(tw, th);
      // The margins are 6 pixels at each side and 2 above and below, matching the offsets at which
      // the text is drawn further down; change them together.
      const double w = tw + 12, h = th + 4;
      const double cx = MetricChartModel::clamp_center(x, w, px, px + pw);
      // Centred on the plot's top edge: a text 17 pixels high gives h = 21 and, with py = 16, a
      // top of 5.5.
      const double left = cx - w / 2, top_y = py - h / 2;
      cr->set_source_rgb(1, 1, 1);
      // The label is a pill made of two half circles of radius h / 2. This arc runs from the
      // bottom over the left to the top, the next from the top over the right to the bottom; Cairo
      // joins them with the upper edge, and close_path adds the lower one.
      cr->arc(left + h / 2, top_y + h / 2, h / 2, M_PI / 2, 3 * M_PI / 2);
      cr->arc(left + w - h / 2, top_y + h / 2, h / 2, -M_PI / 2, M_PI / 2);
      cr->close_path();
      cr->fill();
      cr->set_source_rgba(fg.get_red(), fg.get_green(), fg.get_blue(), 0.7);
      cr->move_to(left + 6, top_y + 2);
      layout->show_in_cairo_context(cr);
    }
  }
}

// ---- the metrics tab ----------------------------------------------------------

MetricsTabView::MetricsTabView(std::shared_ptr<Metrics> metrics)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), metrics_(std::move(metrics)) {
  set_margin(12);
  // This first model settles the fixed parts: the row's label, the section titles and how many
  // charts there are. Later refreshes change only the values inside them.
  auto model = MetricsTabModel::from(*metrics_);
  auto *header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  status_icon_.set_pixel_size(36);
  header->append(status_icon_);
  auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  status_title_.set_xalign(0);
  status_title_.set_wrap(true);
  status_title_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  status_title_.add_css_class("zul-title");
  status_description_.set_xalign(0);
  status_description_.set_wrap(true);
  status_description_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  texts->append(status_title_);
  texts->append(status_description_);
  header->append(*texts);
  append(*header);
  auto *first = dashboard_section(*this, "");
  auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  row->append(*dashboard_label(model.first_frame_label, nullptr, true));
  first_frame_value_.add_css_class("zul-secondary");
  row->append(first_frame_value_);
  first->append(*row);
  for (auto &spec : model.charts) {
    auto *section = dashboard_section(*this, spec.title);
    // Each chart gets the tab's one hover_, which is what makes their read-outs move together.
    auto *chart = Gtk::make_managed<MetricChartView>(spec.chart, hover_);
    section->append(*chart);
    charts_.push_back(chart);
  }
  // The status and the first frame's value have no text until this call, which fills them before
  // any notice from the metrics arrives.
  refresh();
  // The observer is not taken back when the tab goes, and the metrics may live on with other
  // owners. The callback therefore holds only a weak reference to the flag and touches this only
  // while the flag exists and is true.
  std::weak_ptr<bool> alive = alive_;
  metrics_->observe([this, alive](std::string_view) {
    if (auto a = alive.lock(); a && *a) refresh();
  });
}

// Cleared before the members are destroyed, so a notice that comes during the teardown already
// finds the tab closed.
MetricsTabView::~MetricsTabView() { *alive_ = false; }

void MetricsTabView::refresh() {
  auto model = MetricsTabModel::from(*metrics_);
  status_icon_.set_from_icon_name(ui::icon_name(model.status_icon));
  // The previous tint is not remembered, so each candidate is removed first; otherwise a change
  // from red to green would leave both classes on the widgets.
  for (const char *css : {"zul-green", "zul-orange", "zul-red"}) {
    status_icon_.remove_css_class(css);
    status_title_.remove_css_class(css);
  }
  // Status 1 is orange, 2 is red, and any other value counts as green.
  const char *tint = model.status_value == 1 ? "zul-orange" : model.status_value == 2 ? "zul-red" : "zul-green";
  status_icon_.add_css_class(tint);
  status_title_.add_css_class(tint);
  status_title_.set_text(model.status_title);
  status_description_.set_text(model.status_description);
  first_frame_value_.set_text(model.first_frame_value);
  // Charts and models are paired by position, so the model must list its charts in the same order
  // each time. The double bound stops at the shorter list; a chart that appears later gets no view
  // here.
  for (std::size_t i = 0; i < charts_.size() && i < model.charts.size(); ++i) charts_[i]->set_model(model.charts[i].chart);
}

// ---- the connection tab ----------------------------------------------------------

ConnectionInfoTabView::ConnectionInfoTabView(std::shared_ptr<SessionStatus> status)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), status_(std::move(status)) {
  set_margin(12);
  // What the tab says of the connection, for the log (the features are
  // listed by name alone and left out).
  std::string said;
  // The rows are read once and not updated in place. When the connection changes, the dashboard
  // makes a whole new tab.
  for (const auto &section : connection_info_sections(*status_)) {
    auto *rows = dashboard_section(*this, section.title);
    for (const auto &row : section.rows) {
      if (row.value.empty()) {
        dashboard_row(*rows, row.label, "", nullptr, row.style == TextStyle::Tertiary ? "zul-tertiary" : nullptr);
      } else {
        dashboard_row(*rows, row.label, row.value, "zul-secondary");
        // Entries are joined by commas with none in front: rows A with value 1 and B with value 2
        // give "A 1, B 2".
        said += (said.empty() ? "" : ", ") + row.label + " " + row.value;
      }
    }
  }
  ZUL_LOG_INFO("ZUL:viewer", "Dashboard Connection tab: {}", said);
}

// ---- the extensions tab ----------------------------------------------------------

ExtensionsTabView::ExtensionsTabView(std::vector<ExtensionInfo> extensions, const std::set<std::string> &open)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4) {
  set_margin(12);
  // The -1 leaves the width to the layout; only the height gets a minimum.
  set_size_request(-1, 400);
  const auto sections = extension_sections(extensions);
  // With no extensions the tab holds this one text, and groups_ stays empty, so open_groups
  // returns nothing and channels_group returns null.
  if (sections.empty()) {
    append(*dashboard_label(no_extensions_text(), "zul-secondary"));
    return;
  }
  for (const auto &e : sections) {
    auto *rows = dashboard_section(*this, e.name);
    dashboard_row(*rows, tr("Description"), e.description, "zul-secondary");
    dashboard_row(*rows, tr("Path"), e.path, "zul-mono");
    auto *runs = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    runs->append(*dashboard_label(tr("Runs On"), nullptr, true));
    for (const auto &badge : e.runs_on) {
      auto *b = Gtk::make_managed<Gtk::Label>(badge.text);
      b->add_css_class(badge.client ? "zul-accent" : "zul-green");
      b->add_css_class("zul-dashboard-badge");
      runs->append(*b);
    }
    rows->append(*runs);
    // Process and namespace are optional, and a missing one leaves out the whole row instead of
    // showing an empty value.
    if (e.pid) dashboard_row(*rows, tr("PID"), *e.pid, "zul-secondary");
    if (e.name_space) dashboard_row(*rows, tr("Namespace"), *e.name_space, "zul-secondary");
    if (!e.channels.empty()) {
      auto *expander = Gtk::make_managed<Gtk::Expander>(tr("Virtual Channels"));
      auto *channels = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
      for (const auto &c : e.channels) {
        auto *crows = dashboard_section(*channels, c.name);
        dashboard_row(*crows, tr("Status"), c.status_label, c.connected ? "zul-green" : "zul-secondary");
        dashboard_row(*crows, tr("Read"), c.read, "zul-secondary");
        dashboard_row(*crows, tr("Written"), c.written, "zul-secondary");
      }
      expander->set_child(*channels);
      // Groups are matched by extension name, so an extension new to the list starts closed, and a
      // name in open that is no longer listed has no effect.
      expander->set_expanded(open.count(e.name) != 0);
      // The map only refers to the expander; the widget tree keeps it alive. If two sections had
      // the same name, emplace would keep the first.
      groups_.emplace(e.name, expander);
      rows->append(*expander);
    }
  }
}

// Read from the widgets at the time of the call, as nothing records the opening of a group.
// show_tab asks for it just before it replaces this view.
std::set<std::string> ExtensionsTabView::open_groups() const {
  std::set<std::string> out;
  for (const auto &[name, group] : groups_)
    if (group->get_expanded()) out.insert(name);
  return out;
}

// Null both for an unknown name and for an extension without channels, so callers must check it.
Gtk::Expander *ExtensionsTabView::channels_group(const std::string &extension) const {
  auto it = groups_.find(extension);
  return it == groups_.end() ? nullptr : it->second;
}

// ---- the dashboard ----------------------------------------------------------------

ConnectionDashboardView::ConnectionDashboardView(DashboardServices services, bool is_attached,
                                                 Observable<int> &selected_tab,
                                                 std::function<void()> on_toggle_attach)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      s_(std::move(services)),
      attached_(is_attached),
      selected_tab_(selected_tab),
      on_toggle_attach_(std::move(on_toggle_attach)),
      copy_(*s_.loop, s_.copy_dashboard_info, [this](const std::string &text) {
        // GTK 4.8 has no announcements: the copy button's description
        // carries the text for assistive technologies instead.
        Glib::Value<Glib::ustring> value;
        // A Glib value has no type until init, and setting a text on it before that would fail.
        value.init(Glib::Value<Glib::ustring>::value_type());
        value.set(text);
        update_property(Gtk::Accessible::Property::DESCRIPTION, value);
      }) {
  // By this point copy_ has been built from *s_.loop, so the services must carry a loop. It reads
  // s_ and not the parameter, which has been moved from, and so s_ has to stay declared before
  // copy_.
  dashboard_install_style();
  auto *bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  bar->set_margin(8);
  auto *left = Gtk::make_managed<Gtk::Box>();
  // This spacer pushes the buttons to the trailing end. In the detached layout a second one after
  // the tabs shares the spare width, which centres the tabs in the room left of the buttons.
  left->set_hexpand(true);
  bar->append(*left);
  auto *segments = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  segments->add_css_class("linked");
  const auto labels = dashboard_tab_labels();
  // The position in this loop is the tab's index throughout: it picks the label, the place in
  // segments_ and the value that dashboard_tab_for turns into a tab.
  for (int i = 0; i < 3; ++i) {
    auto *b = Gtk::make_managed<Gtk::ToggleButton>(labels[i]);
    b->signal_toggled().connect([this, i, b] {
      // Toggled fires for a button going up as well as down, and also when show_tab sets the
      // buttons itself. Only a press by the user that turns a button on may select a tab.
      if (updating_ || !b->get_active()) return;
      select(i);
    });
    segments_.push_back(b);
    segments->append(*b);
  }
  // The sidebar is narrow: there the tabs take a row of their own under the
  // buttons, so the whole bar fits its width.
  Gtk::Box *tabs = nullptr;
  if (attached_) {
    tabs = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    tabs->set_margin_start(8);
    tabs->set_margin_end(8);
    tabs->set_halign(Gtk::Align::CENTER);
    tabs->append(*segments);
    bar->set_margin_bottom(0);
  } else {
    bar->append(*segments);
    auto *right = Gtk::make_managed<Gtk::Box>();
    right->set_hexpand(true);
    bar->append(*right);
  }
  auto *copy = Gtk::make_managed<Gtk::Button>();
  copy->set_has_frame(false);
  copy->set_tooltip_text(DashboardCopyButton::tooltip());
  // The attached bar has room for the icon alone, so the button is given its name separately;
  // detached, a visible label stands beside the icon.
  if (attached_) {
    copy->set_child(copy_icon_);
    ui::name_icon_button(*copy, DashboardCopyButton::label());
  } else {
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    box->append(copy_icon_);
    box->append(*Gtk::make_managed<Gtk::Label>(DashboardCopyButton::label()));
    copy->set_child(*box);
  }
  copy->signal_clicked().connect([this] { copy_.press(); });
  // The icon follows the copy button's own state, so press does not touch it directly.
  copy_.on_change([this] { copy_icon_.set(copy_.symbol()); });
  bar->append(*copy);
  auto *pin = Gtk::make_managed<Gtk::Button>();
  pin->set_has_frame(false);
  if (attached_) {
    pin->set_icon_name(ui::icon_name("pin.slash"));
    pin->set_tooltip_text(tr("Open in separate window"));
    ui::name_icon_button(*pin, tr("Open in separate window"));
  } else {
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    // By its name: Gtk::Image's text constructor reads a file of that name.
    auto *icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(ui::icon_name("pin"));
    box->append(*icon);
    box->append(*Gtk::make_managed<Gtk::Label>(tr("Pin")));
    pin->set_child(*box);
    pin->set_tooltip_text(tr("Attach to main window"));
  }
  pin->signal_clicked().connect([this] {
    if (on_toggle_attach_) on_toggle_attach_();
  });
  bar->append(*pin);
  append(*bar);
  if (tabs) append(*tabs);
  // Without horizontal scrolling the content must fit the width given, which is why long texts in
  // the tabs wrap.
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_vexpand(true);
  append(scroll_);
  // Attached, the sidebar gives the width (kDashboardSidebarWidth).
  if (!attached_) set_size_request(kDashboardPanelWidth, kDashboardPanelHeight);
  // Hiding or showing the dashboard changes whether the extensions tab is on screen without
  // changing the chosen tab, so both events have to recheck the polling.
  signal_map().connect([this] { sync_polling(); });
  signal_unmap().connect([this] { sync_polling(); });
  // The first content is put in directly, and the followers set up next serve the changes after
  // it.
  show_tab();
  watch_tab();
}

// A limit of 700 is used as it is, 1200 becomes 860 and 200 becomes 320. Attached, the call does
// nothing.
void ConnectionDashboardView::fit_height(int points) {
  if (attached_) return;
  set_size_request(kDashboardPanelWidth, std::clamp(points, kDashboardPanelLeastHeight, kDashboardPanelHeight));
}

// polling_ tells whether a start is still without its stop. If the unmap handler has already
// stopped the fetching, it is false and no second stop is sent.
ConnectionDashboardView::~ConnectionDashboardView() {
  *alive_ = false;
  // The extensions tab leaves the screen with the dashboard.
  if (polling_ && s_.stop_fetching_extensions) s_.stop_fetching_extensions();
}

// Acts only on a change of state, so it can be called from any event that might matter, and starts
// and stops strictly alternate. polling_ is stored before the callbacks run, so a call back into
// this method finds the new state.
void ConnectionDashboardView::sync_polling() {
  const bool wanted = get_mapped() && dashboard_tab_for(selected_tab_.get()) == DashboardTab::Extensions;
  if (wanted == polling_) return;
  polling_ = wanted;
  if (wanted && s_.start_fetching_extensions) s_.start_fetching_extensions();
  if (!wanted && s_.stop_fetching_extensions) s_.stop_fetching_extensions();
}

// Only stores the index; the buttons and the content change through tab_reread_, just as when
// another holder of the shared value sets it.
void ConnectionDashboardView::select(int index) { selected_tab_.set(index); }

// Told before the change: the tab is shown once the change is stored. The
// extensions and the connection are followed once for the view's life
// (each visit of the extensions' tab once added a follower, and a change
// rebuilt the tab once per visit).
void ConnectionDashboardView::watch_tab() {
  // The last two rebuild a tab only if it is the one chosen at that time, so news for a tab out of
  // sight costs no widgets. That tab reads the current state when it is next built.
  tab_reread_.follow_value(selected_tab_);
  extensions_reread_.follow_value(s_.status->extensions);
  connection_reread_.follow_value(s_.status->connection_info());
}

void ConnectionDashboardView::show_tab() {
  const int index = selected_tab_.get();
  // set_active emits toggled at once, and without this flag the handlers would select a tab again
  // from within the update.
  updating_ = true;
  for (int i = 0; i < 3; ++i) segments_[i]->set_active(i == index);
  updating_ = false;
  const auto tab = dashboard_tab_for(index);
  Gtk::Widget *next = nullptr;
  switch (tab) {
    case DashboardTab::Metrics: next = Gtk::make_managed<MetricsTabView>(s_.metrics); break;
    case DashboardTab::Connection: next = Gtk::make_managed<ConnectionInfoTabView>(s_.status); break;
    case DashboardTab::Extensions: {
      // A new list of the tab on screen keeps the groups the person opened;
      // coming to the tab from another starts with them closed.
      std::set<std::string> open;
      // The old view is still in the scroller here, so its groups can be asked. On the first call
      // content_ is null, the cast gives null and the set stays empty.
      if (const auto *shown = dynamic_cast<const ExtensionsTabView *>(content_)) open = shown->open_groups();
      next = Gtk::make_managed<ExtensionsTabView>(s_.status->extensions.get(), open);
      break;
    }
  }
  // content_ moves to the new view before the scroller lets go of the old one, so it does not
  // point to a removed widget.
  content_ = next;
  scroll_.set_child(*next);
  // Comes after each change of tab, as moving to or from the extensions tab starts or stops the
  // fetching.
  sync_polling();
  ui::log_placed_buttons(*this, "Dashboard");
}

// ---- the toolbar button -------------------------------------------------------------

DashboardToolbarButton::DashboardToolbarButton(std::shared_ptr<Metrics> metrics, bool show_metrics, bool is_active,
                                               std::function<void()> open_dashboard)
    : metrics_(std::move(metrics)), show_metrics_(show_metrics), active_(is_active), open_(std::move(open_dashboard)) {
  dashboard_install_style();
  // A minimum width of 100 absorbs small changes in the length of the figures, which would
  // otherwise shift the icon and the title beside them.
  readout_.set_size_request(100, -1);
  readout_.set_halign(Gtk::Align::END);
  fps_.set_xalign(1);
  latency_.set_xalign(1);
  readout_.append(fps_);
  readout_.append(latency_);
  row_.append(readout_);
  icon_overlay_.set_child(icon_);
  row_.append(icon_overlay_);
  row_.append(title_);
  set_child(row_);
  set_has_frame(false);
  signal_clicked().connect([this] {
    if (open_) open_();
  });
  refresh();
  // As in the metrics tab, the flag guards this, since the observer can outlast the button.
  std::weak_ptr<bool> alive = alive_;
  metrics_->observe([this, alive](std::string_view) {
    if (auto a = alive.lock(); a && *a) refresh();
  });
}

DashboardToolbarButton::~DashboardToolbarButton() { *alive_ = false; }

void DashboardToolbarButton::set_active(bool is_active) {
  // The constructor has already refreshed once and set shown_, so a repeated state ends here.
  if (active_ == is_active && shown_) return;
  active_ = is_active;
  refresh();
}

void DashboardToolbarButton::set_show_metrics(bool show) {
  show_metrics_ = show;
  refresh();
}

// The metrics come every second, mostly the same: only what changed is
// set again. GTK asks the X server where the pointer is (grabbing the
// server for it) at every tooltip set on a shown widget, and a badge dot
// made again is a new widget to lay out and draw.
void DashboardToolbarButton::refresh() {
  DashboardToolbarButtonModel next = DashboardToolbarButtonModel::from(*metrics_, show_metrics_, active_);
  // On the first run model_ holds only its defaults, and a new model that happens to equal them
  // would leave widgets unset; all forces each part through once.
  const bool all = !shown_;
  shown_ = true;
  if (all || next.show_metrics != model_.show_metrics) readout_.set_visible(next.show_metrics);
  fps_.set_text(next.fps_text);
  latency_.set_text(next.latency_text);
  title_.set_text(next.title);
  title_.set_margin_start(next.leading_padding);
  if (all || next.title != model_.title) set_tooltip_text(next.title);
  if (all || next.symbol != model_.symbol) icon_.set_from_icon_name(ui::icon_name(next.symbol));
  // The theme draws one symbol for both: the button stands pressed, as a
  // toggle, while the dashboard shows beside the desktop.
  if (active_)
    set_state_flags(Gtk::StateFlags::CHECKED, false);
  else
    unset_state_flags(Gtk::StateFlags::CHECKED);
  // A change from orange to red passes through both steps, taking the old dot out and making a new
  // one. A change to None only takes it out, and dot_ is cleared with it so that it never names a
  // removed widget.
  if (all || next.dot != model_.dot) {
    if (dot_) {
      icon_overlay_.remove_overlay(*dot_);
      dot_ = nullptr;
    }
    if (next.dot != DashboardToolbarButtonModel::Dot::None) {
      dot_ = ui::make_badge_dot(next.dot == DashboardToolbarButtonModel::Dot::Red ? ui::Tint::Red : ui::Tint::Orange);
      dot_->set_halign(Gtk::Align::END);
      dot_->set_valign(Gtk::Align::END);
      icon_overlay_.add_overlay(*dot_);
    }
  }
  // Worked out while model_ still holds the previous state. The figures count only while they are
  // shown, since the name leaves them out otherwise; hidden ones may change each second without a
  // new name.
  const bool named_again = all || next.show_metrics != model_.show_metrics || next.title != model_.title ||
                           (next.show_metrics && (next.fps_text != model_.fps_text ||
                                                  next.latency_text != model_.latency_text));
  // Must follow all the comparisons above; next is not read after the move.
  model_ = std::move(next);
  if (!named_again) return;
  Glib::Value<Glib::ustring> name;
  name.init(Glib::Value<Glib::ustring>::value_type());
  // With figures shown, texts "60" and "12 ms" and a title "T" would give the name "60 12 ms T";
  // without them it is the title alone.
  name.set(model_.show_metrics ? model_.fps_text + " " + model_.latency_text + " " + model_.title : model_.title);
  update_property(Gtk::Accessible::Property::LABEL, name);
}

}  // namespace zul::viewer
