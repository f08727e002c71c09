-- 各节点各类数据的同步进度
create table if not exists `cluster_sync_time` (
    `node_id` int unsigned not null default 0 comment '节点ID',
    `type` smallint unsigned not null default 0 comment '同步数据类型',
    `last_sync_time` int unsigned not null default 0 comment '上次同步时间',
    `max_time` int unsigned not null default 0 comment '上次同步数据的最大时间',
    primary key (`node_id`, `type`)
) charset=utf8mb4 comment '节点数据同步时间';
