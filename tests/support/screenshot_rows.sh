# Rows of a screenshot of a terminal's text, for the screen scripts to source. They set
# cell_w and cell_h, the size of a character cell in pixels, and origin_x and origin_y,
# where the text starts (0 where unset); work, their scratch folder, which holds the
# contrast tool built from tests/support/contrast.cc as $work/contrast.

# Crops rows `first`..`last` (from 0) and `columns` columns of screenshot $1 into $2.
crop_rows() {
  convert "$1" -crop "$(($5 * cell_w))x$((($4 - $3 + 1) * cell_h))+${origin_x:-0}+$((${origin_y:-0} + $3 * cell_h))" \
    +repage "$2"
}

# The contrast of the first `columns` cells of row `row` of screenshot $1: the most
# frequent colour is the background, the next one the text. Prints "-" when the row shows
# no text.
row_contrast() {
  local colours
  crop_rows "$1" "$work/row.png" "$2" "$2" "$3"
  mapfile -t colours < <(convert "$work/row.png" -format %c histogram:info:- |
    sort -rn | head -n 2 | sed -E 's/.*(#[0-9A-Fa-f]{6}).*/\1/')
  if [ "${#colours[@]}" -lt 2 ]; then echo "-"; else "$work/contrast" "${colours[0]}" "${colours[1]}"; fi
}
