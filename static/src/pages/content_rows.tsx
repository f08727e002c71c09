// A rule table whose rows turn into their edit form in place, one row at a time.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';

export function EditableRows<R>(props: {
  rows: R[];
  keyOf: (r: R) => string;
  cols: number;
  row: (r: R, edit: () => void) => ComponentChildren;
  editor: (r: R, done: () => void) => ComponentChildren;
}) {
  const [editing, setEditing] = useState<string>();
  const done = () => setEditing(undefined);
  return (
    <tbody>
      {props.rows.map((r) => {
        const key = props.keyOf(r);
        return editing === key ? (
          <tr key={key}>
            <td colSpan={props.cols}>{props.editor(r, done)}</td>
          </tr>
        ) : (
          <tr key={key} data-key={key}>{props.row(r, () => setEditing(key))}</tr>
        );
      })}
    </tbody>
  );
}
