// Installing a node (the command to run on it, then its report awaited) and the form that adds
// or edits a node: name, load-balance group, public address and bandwidth.
import { useEffect, useState } from 'preact/hooks';
import { api, message } from '../api';
import { t } from '../i18n';
import { Dialog, ErrorText, Field, Form, Input, useLoad } from '../ui';
import { detailWith, loadGroups, type NodeDetail } from './cluster_nodes_model';

const kPollMs = 3000;

function numberText(v: number | undefined): string {
  return v ? String(v) : '0';
}

export function NodeForm(props: {
  sid: string;
  node: { remark?: string; group_id?: number; detail: NodeDetail };
  create: boolean;
  onDone: () => void;
}) {
  const groups = useLoad(loadGroups, []);
  const [remark, setRemark] = useState(props.node.remark ?? '');
  const [group, setGroup] = useState(String(props.node.group_id ?? 0));
  const [serverIp, setServerIp] = useState(props.node.detail.server_ip ?? '');
  const [upload, setUpload] = useState(numberText(props.node.detail.bandwidth?.upload));
  const [download, setDownload] = useState(numberText(props.node.detail.bandwidth?.download));
  const save = async () => {
    const body = {
      sid: props.sid,
      group_id: Number(group) || 0,
      remark: remark.trim(),
      detail: detailWith(props.node.detail, serverIp, { upload: Number(upload) || 0, download: Number(download) || 0 }),
    };
    await api(props.create ? '/api/cluster_lower/create' : '/api/cluster_lower/update', body);
    props.onDone();
  };
  return (
    <Form onSubmit={save} submit={props.create ? t('common.add') : t('common.save')} testid="node-form">
      <Field label={t('node.node_id')}>
        <code class="mono">{props.sid}</code>
      </Field>
      <Field label={t('node.node_name')}>
        <Input name="remark" value={remark} onValue={setRemark} maxLength={64} />
      </Field>
      <Field label={t('common.load_balance_group')}>
        <select name="group_id" value={group} onChange={(e) => setGroup((e.target as HTMLSelectElement).value)}>
          <option value="0">{t('node.none_2')}</option>
          {(groups.data ?? []).map((g) => (
            <option value={String(g.id)}>{g.load_name}</option>
          ))}
        </select>
      </Field>
      <ErrorText text={groups.error} />
      <Field label={t('node.public_address')} hint={props.node.detail.server_ip_location}>
        <Input name="server_ip" value={serverIp} onValue={setServerIp} />
      </Field>
      <div class="inline-form">
        <Field label={t('node.upload_bandwidth_mbps')}>
          <Input name="upload" type="number" min="0" step="any" value={upload} onValue={setUpload} />
        </Field>
        <Field label={t('node.download_bandwidth_mbps')}>
          <Input name="download" type="number" min="0" step="any" value={download} onValue={setDownload} />
        </Field>
      </div>
    </Form>
  );
}

interface Install {
  key: string;
  cmd: string;
}
interface InstallStatus {
  sid: string;
  status: number;
  detail: NodeDetail;
}

// Waits for the node that runs the install command to report; gives its sid and facts once.
function useInstallProgress(key: string | undefined): { done?: InstallStatus; error: string } {
  const [done, setDone] = useState<InstallStatus>();
  const [error, setError] = useState('');
  useEffect(() => {
    if (!key) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const s = await api<InstallStatus>('/api/cluster_lower/install_status', { key });
        if (!live) return;
        if (s.status !== 0) {
          setDone(s);
          return;
        }
      } catch (e) {
        // The server forgets a command after ten minutes: nothing more will come.
        if (live) setError(message(e));
        return;
      }
      if (live) timer = setTimeout(poll, kPollMs);
    };
    timer = setTimeout(poll, kPollMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key]);
  return { done, error };
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      // No clipboard (plain http, or refused): the text is selectable in the box.
      setCopied(false);
    }
  };
  return (
    <button type="button" class="btn plain" onClick={copy}>
      {copied ? t('common.copied') : t('node.copy')}
    </button>
  );
}

export function InstallNode({ onClose, onAdded }: { onClose: () => void; onAdded: () => void }) {
  const ips = useLoad(() => api<string[] | null>('/api/cluster_lower/get_ips', {}), []);
  const [serverIp, setServerIp] = useState('');
  const [install, setInstall] = useState<Install>();
  const progress = useInstallProgress(install?.key);
  const choices = [...new Set((ips.data ?? []).filter(Boolean))];
  useEffect(() => {
    if (!serverIp && choices.length) setServerIp(choices[0]);
  }, [ips.data]);
  const fetchCommand = async () => {
    setInstall(await api<Install>('/api/cluster_lower/install_command', { server_ip: serverIp.trim() }));
  };
  return (
    <Dialog title={t('node.add_a_node')} onClose={onClose}>
      <div data-testid="install-node">
        <Form onSubmit={fetchCommand} submit={t('node.make_the_install_command')} testid="install-form">
          <Field
            label={t('node.master_address')}
            hint={t('node.the_address_at_which_the')}
          >
            <input
              name="server_ip"
              list="master-ips"
              value={serverIp}
              onInput={(e) => setServerIp((e.target as HTMLInputElement).value)}
            />
            <datalist id="master-ips">
              {choices.map((ip) => (
                <option value={ip} />
              ))}
            </datalist>
          </Field>
          <ErrorText text={ips.error} />
        </Form>
        {install && (
          <div class="install-command">
            <p class="hint">{t('node.run_this_as_root_on')}</p>
            <textarea readOnly rows={4} data-testid="install-command" value={install.cmd} onFocus={(e) => (e.target as HTMLTextAreaElement).select()} />
            <div class="form-actions">
              <CopyButton text={install.cmd} />
              {!progress.done && !progress.error && (
                <span class="muted" aria-busy="true" data-testid="install-waiting">
                  {t('node.waiting_for_the_node_to')}
                </span>
              )}
            </div>
            <ErrorText text={progress.error} testid="install-error" />
          </div>
        )}
        {progress.done && (
          <div data-testid="install-done">
            <p>{t('node.the_node_is_installed_name')}</p>
            <NodeForm sid={progress.done.sid} node={{ detail: progress.done.detail }} create onDone={onAdded} />
          </div>
        )}
      </div>
    </Dialog>
  );
}
