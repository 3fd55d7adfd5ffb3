// Where the remote screen's picture lies inside the screen surface. The surface's box rarely has the remote
// screen's shape (another window size, the sidebar, full screen), and the stylesheet fits the picture into
// it whole, with bars beside or above it; a pointer position means something only against the picture.

export interface Area {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The rectangle a picture of `width` by `height` pixels is drawn in, inside `box`, as CSS `object-fit`
 * with the default centred `object-position` draws it. */
export function drawnArea(box: Area, width: number, height: number, fit: string): Area {
  if (width <= 0 || height <= 0 || box.width <= 0 || box.height <= 0) return box;
  const contain = Math.min(box.width / width, box.height / height);
  let scale: number;
  switch (fit) {
    case "contain":
      scale = contain;
      break;
    case "cover":
      scale = Math.max(box.width / width, box.height / height);
      break;
    case "none":
      scale = 1;
      break;
    case "scale-down":
      scale = Math.min(1, contain);
      break;
    default:
      // "fill" stretches the picture over the whole box.
      return box;
  }
  const drawnWidth = width * scale;
  const drawnHeight = height * scale;
  return {
    left: box.left + (box.width - drawnWidth) / 2,
    top: box.top + (box.height - drawnHeight) / 2,
    width: drawnWidth,
    height: drawnHeight,
  };
}

/** The point's place in `area` as fractions of its width and height. Outside the area: null, or with
 * `clamp` the nearest place on its edge. */
export function fractionIn(area: Area, x: number, y: number, clamp: boolean): { x: number; y: number } | null {
  if (area.width <= 0 || area.height <= 0) return null;
  const fx = (x - area.left) / area.width;
  const fy = (y - area.top) / area.height;
  if (clamp) return { x: Math.min(1, Math.max(0, fx)), y: Math.min(1, Math.max(0, fy)) };
  return fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1 ? { x: fx, y: fy } : null;
}

/** The surface's content box in the viewport: the picture is fitted inside its padding and border. */
export function contentBox(element: HTMLElement): Area {
  const rect = element.getBoundingClientRect();
  const style = element.ownerDocument.defaultView?.getComputedStyle(element);
  const px = (value: string | undefined) => Number.parseFloat(value ?? "") || 0;
  const left = px(style?.borderLeftWidth) + px(style?.paddingLeft);
  const top = px(style?.borderTopWidth) + px(style?.paddingTop);
  const right = px(style?.borderRightWidth) + px(style?.paddingRight);
  const bottom = px(style?.borderBottomWidth) + px(style?.paddingBottom);
  return {
    left: rect.left + left,
    top: rect.top + top,
    width: Math.max(0, rect.width - left - right),
    height: Math.max(0, rect.height - top - bottom),
  };
}
